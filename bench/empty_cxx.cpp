// The least a program on kez's stack can cost: C++ with libstdc++'s standard
// streams set up (as in any program that includes <iostream>, which kez and
// CLI11 do) and linked -static-pie like kez. Beside the empty C program it
// shows how much of kez's start-up is the language runtime's, not kez's own.
#include <iostream>

int main() {
  std::cerr.flush();
  return 0;
}
