#include "remote/migration_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "remote/errors.h"

namespace qv::remote {

std::string display_url(const ConnectionUrl& url) {
  std::string out = url.kind == ServerKind::Mysql ? "mysql" : "postgres";
  out += "://";
  out += url.user;
  if (url.password) out += ":***";
  out += "@";
  if (url.host.find(':') != std::string::npos) {
    out += "[" + url.host + "]";
  } else {
    out += url.host;
  }
  out += ":" + std::to_string(url.port) + "/" + url.database;
  return out;
}

std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix) {
  auto name = path.filename();
  std::string text = name.empty() || name == "." || name == ".." ? "database" : path_text(name);
  std::filesystem::path file = text + std::string(suffix);
  if (!path.has_parent_path()) return file;
  return path.parent_path() / file;
}

std::filesystem::path report_path(const std::filesystem::path& destination) {
  return sibling_path(destination, ".migration-report.md");
}

std::string render_report(const MigrationOutcome& outcome) {
  std::string out = "# Migration report\n\n";
  out += "Source: `" + outcome.source + "`\n";
  out += "Server: " + outcome.server + "\n";
  out += "Destination: `" + path_text(outcome.destination) + "`\n";
  out += "Transport: " + outcome.transport + "\n";
  if (outcome.peer) out += "Peer: " + *outcome.peer + "\n";
  out += "\n## Tables\n\n| source | destination | rows | digest |\n|---|---|---|---|\n";
  for (const auto& table : outcome.tables) {
    out += "| " + table.source + " | " + table.destination + " | " + std::to_string(table.rows) + " | `" +
           table.digest + "` |\n";
  }
  out += "\n## Checks\n\n";
  for (const auto& check : outcome.checks) out += "- " + format_check(check) + "\n";
  if (!outcome.not_carried.empty()) {
    out += "\n## Not carried\n\nThese exist in the source and are not in the destination.\n\n";
    for (const auto& object : outcome.not_carried) out += "- " + object.kind + " `" + object.name + "`\n";
  }
  return out;
}

Result<void> save_report(const std::filesystem::path& path, std::string_view text) {
  auto failed = [&](int error_number) {
    return std::unexpected(DbError::with_text(
        code::kCorrupt, path_text(path) + " could not be written: " + os_error_text(error_number)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error_number = errno;
      ::close(fd);
      return failed(error_number);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace qv::remote
