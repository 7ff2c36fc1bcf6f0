// The configuration check behind -check-config: the readers' findings and
// the probes of the paths they name.
#include "cmd/kestreld/checkconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "cmd/kestreld/settings/service.h"
#include "internal/avro/converter.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::kestreld {
namespace {

using settings::Finding;
using Severity = Finding::Severity;

class Probe {
 public:
  explicit Probe(std::vector<Finding>* findings) : findings_(*findings) {}

  void Run(const settings::Service& s) {
    if (s.general.log.toFile) logFile(s.general.log.file);
    if (s.buffer.path.empty()) {
      error("buffer.filepath", "must name the buffer's directory");
    } else {
      directory("buffer.filepath", s.buffer.path, true, true);
    }
    schema(s.buffer.schemaFile, s.kafka.shape);
    if (!s.failover.directory.empty()) directory("failover.directory", s.failover.directory, false, false);
  }

 private:
  void error(std::string key, std::string text) {
    findings_.push_back({Severity::kError, std::move(key), std::move(text), ""});
  }
  void warn(std::string key, std::string text) {
    findings_.push_back({Severity::kWarning, std::move(key), std::move(text), ""});
  }

  void logFile(const std::string& file) {
    if (file.empty()) {
      error("general.log_file", "must name the log file when general.log_target is file");
    } else if (::access(file.c_str(), F_OK) == 0) {
      if (::access(file.c_str(), W_OK) != 0) error("general.log_file", file + ": " + sys::ErrnoText(errno));
    } else {
      const std::string dir = sys::ParentPath(file);
      if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error("general.log_file", "cannot create " + file + " in " + dir + ": " + sys::ErrnoText(errno));
      }
    }
  }

  // The schema file reads and compiles, and the record's key field is one
  // of its record's.
  void schema(const std::string& path, const record::ShapeOptions& shape) {
    if (path.empty()) {
      error("buffer.schema_file", "must name the Avro schema file");
      return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error("buffer.schema_file", path + ": " + sys::ErrnoText(errno));
      return;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto converter = avro::Converter::New(text); !converter) {
      error("buffer.schema_file", path + ": " + converter.error().Text());
      return;
    }
    if (Result<record::Shape> made = settings::MakeShape(shape, text); !made) {
      const std::string e = made.error().Text();
      const size_t colon = e.find(": ");
      error(e.substr(0, colon), e.substr(colon + 2));
    }
  }

  // A directory the service creates if missing and then reads and writes:
  // it must be one (or be creatable), and be searchable, readable and
  // writable. When `ownFiles`, every file below it must be readable and
  // writable too (a buffer left by a run under another user is not).
  void directory(const std::string& key, const std::string& path, bool mayCreate, bool ownFiles) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error(key, path + ": " + sys::ErrnoText(errno));
        return;
      }
      if (!mayCreate) {
        warn(key, path + " does not exist: nothing is replayed until it is created");
        return;
      }
      std::string parent = path;
      for (;;) {
        parent = sys::ParentPath(parent);
        if (::stat(parent.c_str(), &st) == 0) break;
        if (parent == "/" || parent == ".") return;
      }
      if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        error(key, path + " does not exist and cannot be created in " + parent + ": " + sys::ErrnoText(errno));
      }
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      error(key, path + " is not a directory");
      return;
    }
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
      error(key, path + ": " + sys::ErrnoText(errno));
      return;
    }
    if (ownFiles) filesBelow(key, path, 0);
  }

  void filesBelow(const std::string& key, const std::string& dir, int depth) {
    if (depth > 2) return;
    Result<std::vector<std::string>> names = sys::ListDir(dir);
    if (!names) {
      error(key, names.error().Text());
      return;
    }
    std::vector<std::string> subdirs;
    int reported = 0;
    for (const std::string& name : *names) {
      const std::string path = sys::JoinPath(dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
          error(key, path + ": " + sys::ErrnoText(errno));
        } else {
          subdirs.push_back(path);
        }
      } else if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK | W_OK) != 0 && reported++ < 3) {
        error(key, path + ": " + sys::ErrnoText(errno));
      }
    }
    for (const auto& sub : subdirs) filesBelow(key, sub, depth + 1);
  }

  std::vector<Finding>& findings_;
};

}  // namespace

std::vector<Finding> CheckConfig(const config::Settings& loaded) {
  settings::Service s = settings::Read(loaded);
  Probe(&s.findings).Run(s);
  return std::move(s.findings);
}

int ReportCheck(const std::vector<Finding>& findings, const std::string& path) {
  size_t errors = 0;
  size_t warnings = 0;
  std::string lines;
  for (const Finding& f : findings) {
    const bool isError = f.severity == Severity::kError;
    (isError ? errors : warnings)++;
    lines += isError ? "error: " : "warning: ";
    if (!f.key.empty()) lines += f.key + ": ";
    lines += f.text + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  const std::string summary = path + ": " + std::to_string(errors) + " error(s), " +
                              std::to_string(warnings) + " warning(s)\n";
  std::fputs(summary.c_str(), errors > 0 ? stderr : stdout);
  return errors > 0 ? 2 : 0;
}

}  // namespace kestrel::kestreld
