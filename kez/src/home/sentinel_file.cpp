#include "home/sentinel_file.hpp"

#include "home/layout.hpp"
#include "sys/bounded_read.hpp"

namespace kez {

SentinelReading read_sentinel(const std::filesystem::path& product_home) {
  const auto content = read_file_bounded(sentinel_path(product_home), kMaxSentinelBytes);
  if (!content) {
    return content.error() == FileReadError::Missing
               ? SentinelReading{}
               : SentinelReading{SentinelStatus::Unusable, {}};
  }
  return classify_sentinel(*content);
}

StagedFile stage_sentinel(const std::filesystem::path& product_home,
                          std::string_view version_text) {
  const std::filesystem::path target = sentinel_path(product_home);
  remove_abandoned_temp_files(target);
  return StagedFile(target, sentinel_json(version_text));
}

void write_sentinel(const std::filesystem::path& product_home, std::string_view version_text) {
  stage_sentinel(product_home, version_text).commit();
}

}  // namespace kez
