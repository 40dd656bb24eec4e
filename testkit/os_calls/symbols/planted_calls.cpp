// Disk and process calls spelled the ways a source pattern misses them.
// Compiled as product code, each function must be found calling the
// symbol its "caught:" line names.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#define ZAV_PLANTED_OPEN fopen

// The libraries' own file and spawn helpers, declared as their headers do
// (the product object whose flags compile this has no GLib include path).
extern "C" {
int g_file_set_contents(const char* name, const char* contents, long length, void** error);
int g_spawn_command_line_async(const char* command_line, void** error);
void* g_subprocess_new(int flags, void** error, const char* argv0, ...);
void* BIO_new_file(const char* name, const char* mode);
}

namespace planted {

namespace disk = std::filesystem;
namespace disk_again = disk;

// caught: std::filesystem::remove_all
std::uintmax_t using_declaration(const std::filesystem::path& path) {
  using std::filesystem::remove_all;
  return remove_all(path);
}

// caught: std::filesystem::create_directories
bool using_directive(const std::filesystem::path& path) {
  using namespace std::filesystem;
  return create_directories(path);
}

// caught: std::filesystem::status
bool inline_exists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

// caught: std::filesystem::rename
void alias_of_alias(const std::filesystem::path& from, const std::filesystem::path& to) {
  disk_again::rename(from, to);
}

// caught: std::filesystem::__cxx11::directory_iterator::directory_iterator
int directory_listing(const std::filesystem::path& path) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : disk::directory_iterator(path)) ++count;
  return count;
}

// caught: std::filesystem::symlink_status
bool directory_entry(const std::filesystem::path& path) {
  const std::filesystem::directory_entry entry(path);
  return entry.is_symlink();
}

// caught: std::filesystem::copy
void filesystem_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy(from, to);
}

// caught: std::filesystem::current_path
std::filesystem::path working_folder() { return std::filesystem::current_path(); }

// caught: remove
int std_remove() { return std::remove("planted-std-remove"); }

// caught: remove
int global_remove() { return ::remove("planted-global-remove"); }

// caught: fopen
std::FILE* macro_fopen() { return ZAV_PLANTED_OPEN("planted-macro", "rb"); }

// caught: fopen
auto fopen_address() { return &std::fopen; }

// caught: fopen64
std::FILE* large_file_fopen() { return fopen64("planted-fopen64", "rb"); }

// caught: unlink
int split_call(const char* name) {
  // clang-format off
  return ::
      unlink
      (name);
  // clang-format on
}

// caught: system
int std_system() { return std::system("true planted"); }

// caught: popen
std::FILE* pipe_open() { return popen("true planted", "r"); }

int count_entry(const char*, const struct stat*, int, struct FTW*) { return 0; }
// caught: nftw
int tree_walk(const char* root) { return nftw(root, count_entry, 4, FTW_PHYS); }

// caught: syscall
long raw_unlink(const char* name) { return syscall(SYS_unlink, name); }

// caught: mkstemps
int temporary_with_suffix(char* name) { return mkstemps(name, 4); }

// caught: stat
int stat_by_name(const char* name, struct stat* info) { return ::stat(name, info); }

// caught: open
int open_by_name(const char* name) { return open(name, O_RDONLY | O_CLOEXEC); }

// caught: unlinkat
int remove_from_folder(int folder, const char* name) { return unlinkat(folder, name, 0); }

// caught: opendir
DIR* open_folder(const char* name) { return opendir(name); }

// caught: realpath
char* resolve(const char* name, char* out) { return realpath(name, out); }

// caught: mkdtemp
char* temporary_folder(char* name) { return mkdtemp(name); }

// caught: tmpfile
std::FILE* temporary_stream() { return std::tmpfile(); }

// caught: std::basic_filebuf<char, std::char_traits<char> >::open
bool input_stream(const std::filesystem::path& path) {
  std::ifstream in(path);
  return in.good();
}

// caught: std::basic_filebuf<char, std::char_traits<char> >::open
bool output_stream(const char* name) {
  std::ofstream out(name);
  return out.good();
}

// caught: fork
int start_copy() { return fork(); }

// caught: execv
int replace(char* const* argv) { return execv(argv[0], argv); }

// caught: posix_spawn
int spawn(pid_t* pid, char* const* argv) {
  return posix_spawn(pid, argv[0], nullptr, nullptr, argv, nullptr);
}

// caught: g_file_set_contents
bool glib_save(const char* name) { return g_file_set_contents(name, "x", 1, nullptr) != 0; }

// caught: g_spawn_command_line_async
bool glib_start(const char* command) { return g_spawn_command_line_async(command, nullptr) != 0; }

// caught: g_subprocess_new
void* gio_start(const char* program) { return g_subprocess_new(0, nullptr, program, nullptr); }

// caught: BIO_new_file
void* openssl_open(const char* name) { return BIO_new_file(name, "rb"); }

}  // namespace planted
