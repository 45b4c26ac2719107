// The Windows backend's own promises, run under wine here and on Windows
// itself: names outside ASCII, a rename or delete that no reader blocks, and
// reparse points refused as symlinks are on POSIX.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "cmd/deliver.hpp"
#include "cmd/hook_idle.hpp"
#include "cmd/perch.hpp"
#include "home/environment.hpp"
#include "store/atomic_file.hpp"
#include "store/remove_tree.hpp"
#include "sys/bounded_read.hpp"
#include "sys/dir_fd.hpp"
#include "sys/spool_vfs.hpp"
#include "sys/utf8_path.hpp"
#include "sys/win32/long_path.hpp"

namespace kez {
namespace {

// A folder of the test's own under the system's temporary folder, with a name
// outside ASCII, so that every test crosses the UTF-8 to UTF-16 edge.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            path_from_utf8("kez-win32-\xc3\xa9\xe4\xb8\xad-" + std::to_string(random()));
    std::filesystem::create_directory(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_back(const DirFd& dir, std::string_view name) {
  const auto text = read_file_bounded(dir, name, 1024);
  EXPECT_TRUE(text) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

TEST(dir_fd_win32, names_outside_ascii_survive_the_round_trip) {
  const TempFolder temp;
  const std::string folder = "d\xc3\xa9j\xc3\xa0";  // "déjà"
  const std::string file = "\xe4\xb8\xad.json";     // "中.json"
  const DirFd home = DirFd::open_path(temp.path() / path_from_utf8(folder) / "sub", true);
  write_file_atomically(home, file, ".tmp-", "{}");

  EXPECT_EQ(read_back(home, file), "{}");
  EXPECT_EQ(home.names(), std::vector<std::string>{file});
  EXPECT_TRUE(
      std::filesystem::exists(temp.path() / path_from_utf8(folder) / "sub" / path_from_utf8(file)));
  const auto by_path = read_file_bounded(home.path() / path_from_utf8(file), 1024);
  ASSERT_TRUE(by_path) << by_path.error().message;
  EXPECT_EQ(*by_path, "{}");
  EXPECT_EQ(home.real_path(), std::filesystem::canonical(home.path()));
}

// Wine names itself through an export of ntdll that Windows does not have.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A reader holding the file open must not stop a writer from removing it,
// nor, where the system renames with POSIX semantics, from replacing it: that
// is what sharing for deletion on every open buys.
TEST(dir_fd_win32, an_open_reader_blocks_neither_rename_nor_delete) {
  const TempFolder temp;
  const DirFd dir = DirFd::open_path(temp.path(), false);
  write_file_atomically(dir, "state", ".tmp-", "old");
  {
    const NativeHandle reader = dir.open_file("state", OpenIntent::Read);
    if (running_under_wine()) {
      // Wine 8 has only the classic rename, which, as on Windows before 10
      // 1607, refuses to replace a file that is open.
      EXPECT_THROW(write_file_atomically(dir, "state", ".tmp-", "new"), std::system_error);
    } else {
      write_file_atomically(dir, "state", ".tmp-", "new");
      EXPECT_EQ(read_back(dir, "state"), "new");
    }
  }
  // A failed replace leaves no temporary file behind.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"state"});

  NativeHandle reader = dir.open_file("state", OpenIntent::Read);
  EXPECT_TRUE(dir.unlink("state"));
  if (!running_under_wine()) {
    // POSIX semantics: the name goes at once. Wine's classic deletion keeps
    // it until the last handle closes.
    EXPECT_FALSE(dir.entry("state"));
  }
  reader.reset();
  EXPECT_FALSE(dir.entry("state"));
  EXPECT_FALSE(dir.unlink("state"));
}

TEST(dir_fd_win32, identity_and_kinds) {
  const TempFolder temp;
  const DirFd dir = DirFd::open_path(temp.path(), false);
  write_file_atomically(dir, "a", ".tmp-", "12345");
  write_file_atomically(dir, "b", ".tmp-", "x");
  const DirFd sub = dir.open_or_create_dir("sub");

  EXPECT_EQ(dir.entry("a")->kind, EntryKind::File);
  EXPECT_EQ(dir.entry("a")->size, 5U);
  EXPECT_EQ(dir.entry("sub")->kind, EntryKind::Folder);
  EXPECT_EQ(dir.entry("a")->identity, dir.entry("a")->identity);
  EXPECT_NE(dir.entry("a")->identity, dir.entry("b")->identity);
  EXPECT_EQ(sub.info().identity, dir.entry("sub")->identity);
  EXPECT_FALSE(dir.entry("missing"));
  EXPECT_FALSE(dir.open_dir("missing"));
}

// Names that would walk further than one step, or name a stream of a file.
TEST(dir_fd_win32, only_single_names_are_opened) {
  const TempFolder temp;
  const DirFd dir = DirFd::open_path(temp.path(), false);
  for (const char* name : {"..", ".", "a\\b", "a/b", "file:stream", ""}) {
    EXPECT_THROW(dir.open_file(name, OpenIntent::WriteOrCreate), std::system_error) << name;
  }
}

TEST(dir_fd_win32, an_exclusive_create_reports_an_existing_file_as_such) {
  const TempFolder temp;
  const DirFd dir = DirFd::open_path(temp.path(), false);
  static_cast<void>(dir.open_file("taken", OpenIntent::CreateExclusive));
  try {
    static_cast<void>(dir.open_file("taken", OpenIntent::CreateExclusive));
    FAIL() << "a second exclusive create succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists) << e.what();
  }
}

// Plants a reparse point named name in folder that leads to target, a
// folder: a directory symlink, or a junction, which needs no privilege.
// False when this system cannot make one (wine 8 makes neither: its
// CreateSymbolicLinkW answers success and creates nothing, and it refuses
// FSCTL_SET_REPARSE_POINT).
bool plant_symlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  ::CreateSymbolicLinkW(
      link.c_str(), target.c_str(),
      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool plant_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) {
    return false;
  }
  const HANDLE handle = ::CreateFileW(
      link.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  // REPARSE_DATA_BUFFER's mount point form: the NT path to substitute, then
  // an empty name to print.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const auto substitute_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  struct MountPoint {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t names[1024];
  } data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = substitute_bytes;
  data.print_offset = static_cast<WORD>(substitute_bytes + sizeof(wchar_t));
  std::memcpy(data.names, substitute.c_str(), substitute_bytes);
  data.data_length =
      static_cast<WORD>((4 * sizeof(WORD)) + substitute_bytes + (2 * sizeof(wchar_t)));
  DWORD returned = 0;
  const BOOL planted = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &data,
                                         8 + data.data_length, nullptr, 0, &returned, nullptr);
  ::CloseHandle(handle);
  if (!planted) {
    ::RemoveDirectoryW(link.c_str());
  }
  return planted != 0;
}

// A reparse point planted in the home is refused as a symlink is on POSIX:
// nothing is read or written through it, and removing a tree that holds one
// removes the link, never what it leads to.
TEST(dir_fd_win32, reparse_points_are_refused_as_symlinks) {
  const TempFolder temp;
  std::filesystem::create_directory(temp.path() / "outside");
  const DirFd outside = DirFd::open_path(temp.path() / "outside", false);
  write_file_atomically(outside, "secret", ".tmp-", "outside the home");
  std::filesystem::create_directory(temp.path() / "home");
  const DirFd home = DirFd::open_path(temp.path() / "home", false);

  struct Planter {
    const char* name;
    bool (*plant)(const std::filesystem::path&, const std::filesystem::path&);
  };
  int planted = 0;
  for (const Planter& planter :
       {Planter{"symlink", plant_symlink}, Planter{"junction", plant_junction}}) {
    if (!planter.plant(temp.path() / "home" / planter.name, temp.path() / "outside")) {
      continue;
    }
    ++planted;
    SCOPED_TRACE(planter.name);
    ASSERT_EQ(home.entry(planter.name)->kind, EntryKind::Symlink);
    EXPECT_THROW(home.open_dir(planter.name), std::system_error);
    EXPECT_THROW(home.open_or_create_dir(planter.name), std::system_error);
    EXPECT_THROW(home.open_file(planter.name, OpenIntent::Read), std::system_error);
    EXPECT_THROW(home.open_file(planter.name, OpenIntent::WriteOrCreate), std::system_error);
    const auto read = read_file_bounded(home, planter.name, 1024);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("symlink"), std::string::npos) << read.error().message;
  }
  if (planted == 0) {
    GTEST_SKIP() << "this system makes neither a symlink nor a junction (wine 8 does not)";
  }
  EXPECT_TRUE(remove_tree(DirFd::open_path(temp.path(), false), "home"));
  EXPECT_EQ(read_back(outside, "secret"), "outside the home");
}

// The current folder as Win32 names it, without a trailing separator.
std::wstring current_folder() {
  std::wstring folder(::GetCurrentDirectoryW(0, nullptr), L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  if (folder.ends_with(L'\\')) {
    folder.pop_back();
  }
  return folder;
}

// What every whole path becomes before it reaches the system: absolute,
// normalised as Win32 would have (the extended form turns that off), and
// prefixed; and what kez makes of the system's extended answer again.
TEST(dir_fd_win32, whole_paths_take_the_extended_form_after_win32_normalisation) {
  const std::wstring here = current_folder();
  const std::wstring drive = here.substr(0, 2);
  struct Case {
    std::wstring given;
    std::wstring extended;
    std::wstring usual;
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"\\\\?\\C:\\a\\b", L"C:\\a\\b"},
      {L"C:/a/b", L"\\\\?\\C:\\a\\b", L"C:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c\\", L"\\\\?\\C:\\a\\c\\", L"C:\\a\\c\\"},
      {L"C:\\a\\..\\..\\b", L"\\\\?\\C:\\b", L"C:\\b"},
      // Win32 drops a name's trailing dots and spaces; \\?\ would keep them.
      {L"C:\\a\\b. .", L"\\\\?\\C:\\a\\b", L"C:\\a\\b"},
      {L"\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b", L"\\\\server\\share\\b"},
      {L"//server/share/b", L"\\\\?\\UNC\\server\\share\\b", L"\\\\server\\share\\b"},
      {L"a\\b", L"\\\\?\\" + here + L"\\a\\b", here + L"\\a\\b"},
      {L"\\a\\b", L"\\\\?\\" + drive + L"\\a\\b", drive + L"\\a\\b"},
      // Already in a form Win32 passes on as it is: ".." there is a name.
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b", L"C:\\a\\..\\b"},
      {L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
      {L"", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_of(c.given));
    const std::wstring extended = win32::extended_length_path(c.given);
    EXPECT_EQ(utf8_of(extended), utf8_of(c.extended));
    EXPECT_EQ(utf8_of(win32::usual_form(extended)), utf8_of(c.usual));
  }
}

// A folder name of a hundred characters: three of them below the temporary
// folder put a path well past MAX_PATH (260), whatever that folder is, in
// fewer levels than remove_tree walks.
std::string long_name(char letter) {
  return std::string(100, letter);
}

std::filesystem::path deep_below(const std::filesystem::path& folder) {
  return folder / long_name('a') / long_name('b') / long_name('c');
}

// Every call that takes a whole path, given one longer than MAX_PATH: the
// folders are made and opened, a file in them written, read by handle and by
// path, renamed and removed, and the tree removed.
TEST(dir_fd_win32, paths_longer_than_max_path_work_through_every_path_call) {
  const TempFolder temp;
  const std::filesystem::path deep = deep_below(temp.path());
  ASSERT_GT(deep.native().size(), std::size_t{MAX_PATH});

  write_file_atomically(DirFd::open_path(deep, true), "state", ".tmp-", "written");
  // Closed before the tree is removed: where a deletion waits for the last
  // handle to close (wine), an open one keeps the folder there.
  std::optional<DirFd> opened = DirFd::open_path(deep, false);
  const DirFd& home = *opened;
  EXPECT_EQ(read_back(home, "state"), "written");

  const auto whole = read_file_bounded(deep / "state", 1024);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, "written");
  std::string pieces;
  const auto read = read_file_in_pieces(deep / "state", 1024,
                                        [&pieces](std::string_view piece) { pieces += piece; });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(pieces, "written");

  // The same folder, spelt as people and programs spell it: with "." and
  // "..", and with forward slashes.
  for (const std::filesystem::path& spelling :
       {deep / "." / ".." / long_name('c'), std::filesystem::path(deep.generic_wstring())}) {
    SCOPED_TRACE(utf8_of(spelling));
    EXPECT_EQ(DirFd::open_path(spelling, false).info().identity, home.info().identity);
  }

  // What kez says names the path as it was given, never in the system's
  // extended form.
  const auto missing = read_file_bounded(deep / "missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, utf8_of(deep / "missing") + " does not exist");
  EXPECT_EQ(home.real_path(), DirFd::open_path(temp.path(), false).real_path() / long_name('a') /
                                  long_name('b') / long_name('c'));

  home.rename("state", "renamed");
  EXPECT_EQ(home.names(), std::vector<std::string>{"renamed"});
  EXPECT_TRUE(home.unlink("renamed"));
  EXPECT_EQ(home.names(), std::vector<std::string>{});

  opened.reset();
  const DirFd top = DirFd::open_path(temp.path(), false);
  EXPECT_TRUE(remove_tree(top, long_name('a')));
  EXPECT_FALSE(top.entry(long_name('a')));
}

// A plugin whose data folder and root lie past MAX_PATH, through a session's
// whole life: its perch registered, a stop after an upgrade queueing the
// notice in the perch's spool, the notice delivered, the perch removed.
TEST(dir_fd_win32, a_home_past_max_path_works_end_to_end) {
  const TempFolder temp;
  const std::filesystem::path deep = deep_below(temp.path());
  const HookEnvironment env{.home = deep / "data",
                            .plugin_root = deep / "plugin",
                            .override_version = "1.10.10",
                            .echo_commune = false};
  ASSERT_GT(env.home->native().size(), std::size_t{MAX_PATH});
  write_file_atomically(DirFd::open_path(*env.plugin_root, true), "CHANGELOG.md", ".tmp-",
                        "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Entry for 1.10.10.\n");
  // Closed before the tree is removed, as above.
  std::optional<DirFd> opened = DirFd::open_path(*env.home, true);
  const DirFd& home = *opened;
  write_file_atomically(home, "last-seen-version.json", ".tmp-", R"({"version":"1.10.9"})");
  const std::string session = R"("session_id":"long-path")";
  const auto host = static_cast<std::int64_t>(::GetCurrentProcessId());
  std::ostringstream err;

  std::istringstream start("{" + session + R"(,"hook_event_name":"SessionStart"})");
  EXPECT_EQ(run_perch(env, PerchAction::Register, host, start, err), 0) << err.str();
  std::istringstream stop("{" + session + R"(,"stop_hook_active":false})");
  run_hook_idle(env, stop, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(read_back(home, "last-seen-version.json").find("1.10.10"), std::string::npos);

  std::istringstream prompt("{" + session + R"(,"hook_event_name":"UserPromptSubmit"})");
  std::ostringstream out;
  EXPECT_EQ(run_deliver(env, prompt, out, err), 0) << err.str();
  // The release's date comes from the changelog under the long plugin root.
  EXPECT_NE(out.str().find("<new>1.10.10</new>"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("<new_date>2026-05-16</new_date>"), std::string::npos) << out.str();

  std::istringstream end("{" + session + R"(,"hook_event_name":"SessionEnd"})");
  EXPECT_EQ(run_perch(env, PerchAction::End, host, end, err), 0) << err.str();
  EXPECT_EQ(home.open_dir("kezery")->names(), std::vector<std::string>{});

  opened.reset();
  EXPECT_TRUE(remove_tree(DirFd::open_path(temp.path(), false), long_name('a')));
}

// SQLite's win32 layer opens every file through its table of system calls;
// once kez has routed it, a name of the routed form reaches a folder only
// while a spool layer that handed that folder out lives. The handle's value
// in a name is only a number: one kez did not hand out, or no longer holds,
// must resolve to nothing, not to whatever the process holds under it.
TEST(dir_fd_win32, a_routed_name_resolves_only_while_kez_hands_its_folder_out) {
  sqlite3_vfs* win32_layer = sqlite3_vfs_find("win32");
  ASSERT_NE(win32_layer, nullptr);
  using CreateFileCall =
      HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  const auto routed_create =
      reinterpret_cast<CreateFileCall>(win32_layer->xGetSystemCall(win32_layer, "CreateFileW"));
  ASSERT_NE(routed_create, nullptr);
  const auto create = [&](const std::string& name) {
    const std::wstring wide = path_from_utf8(name).wstring();
    const HANDLE file = routed_create(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool opened = file != INVALID_HANDLE_VALUE;
    if (opened) {
      ::CloseHandle(file);
    }
    return opened;
  };
  const auto routed_name = [](HANDLE folder, std::string_view file) {
    std::ostringstream name;
    name << "\\\\?\\kez-spool\\w\\" << std::hex << reinterpret_cast<std::uintptr_t>(folder) << "\\"
         << file;
    return name.str();
  };

  const TempFolder temp;
  const DirFd folder = DirFd::open_path(temp.path(), false);
  // The test's own handle on the folder: never handed out.
  EXPECT_FALSE(create(routed_name(folder.get(), "forged")));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "forged"));

  std::string handed_out;
  {
    const SpoolVfs vfs(folder, "spool.db", SpoolAccess::ReadWrite);
    handed_out = vfs.database_path();
    handed_out.replace(handed_out.size() - std::string_view("spool.db").size(), std::string::npos,
                       "handed-out");
    EXPECT_TRUE(create(handed_out));
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "handed-out"));
  }
  std::filesystem::remove(temp.path() / "handed-out");
  // The layer is gone and its handle closed; the number may name anything now.
  EXPECT_FALSE(create(handed_out));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "handed-out"));
}

}  // namespace
}  // namespace kez
