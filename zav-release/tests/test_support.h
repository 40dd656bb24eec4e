#pragma once
// Test helpers: a temporary folder removed with everything in it, and real
// child processes (minisign, the publisher tool) run to completion.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"

extern char** environ;

namespace zav_release::test_support {

using TempDir = zav_testkit::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) with stdin from /dev/null and both output
// streams captured through files in `scratch`.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::filesystem::path& scratch) {
  const auto out_path = scratch / ".stdout";
  const auto err_path = scratch / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProcessResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// Key pairs made by the real minisign CLI ("main" and "other") and signatures
// made with them.
class MinisignSigner {
 public:
  MinisignSigner() {
    for (const char* name : {"main", "other"}) {
      const auto r = run_process(
          {"minisign", "-G", "-W", "-p", key_path(name, ".pub"), "-s", key_path(name, ".key")},
          dir_.path());
      if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
    }
  }

  std::string public_key_text(const char* key = "main") const {
    return read_file(key_path(key, ".pub"));
  }

  // Signs `document` and returns the signature file's bytes. `extra` goes
  // right after -S (for example "-l" for a legacy signature).
  std::string sign(std::string_view document, std::string_view trusted_comment,
                   const std::vector<std::string>& extra = {}, const char* key = "main",
                   const std::string& untrusted_comment = "signature from the test") const {
    const auto doc_path = dir_ / "doc";
    write_file(doc_path, document);
    std::vector<std::string> argv = {"minisign", "-S"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (std::string a :
         {std::string("-s"), key_path(key, ".key"), std::string("-m"), doc_path.string(),
          std::string("-x"), doc_path.string() + ".sig", std::string("-c"), untrusted_comment,
          std::string("-t"), std::string(trusted_comment)}) {
      argv.push_back(std::move(a));
    }
    const auto r = run_process(argv, dir_.path());
    if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
    return read_file(doc_path.string() + ".sig");
  }

 private:
  std::string key_path(const char* name, const char* ext) const {
    return (dir_ / name).string() + ext;
  }
  TempDir dir_;
};

// The Debian interpreter when present: a version manager's shim in PATH can
// cost far more than the tool itself.
inline std::string python3() { return zav_testkit::system_python(); }

// The publisher fixture tool, run as a real process.
inline std::string publisher_tool() {
  return std::string(ZAV_TESTKIT_DIR) + "/publisher/zav_publish.py";
}

}  // namespace zav_release::test_support
