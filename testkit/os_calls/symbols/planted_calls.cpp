// Disk and process calls spelled the ways a source pattern misses them.
// Compiled as product code, each function must be found calling the
// symbol its "caught:" line names.
#include <dirent.h>
#include <dlfcn.h>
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
void g_app_info_launch_uris_async(void* app, void* uris, void* context, void* cancellable,
                                  void* callback, void* data);
char* g_mkdtemp_full(char* pattern, int mode);
int gtk_show_uri_on_window(void* parent, const char* uri, unsigned time, void** error);
unsigned long g_subprocess_get_type();
void* g_initable_new(unsigned long type, void* cancellable, void** error, const char* first, ...);
void* g_file_new_build_filename(const char* first, ...);
void* g_vfs_get_file_for_path(void* vfs, const char* path);
void* gdk_pixbuf_new_from_file(const char* name, void** error);
int gdk_pixbuf_save(void* pixbuf, const char* name, const char* type, void** error, ...);
void* gtk_image_new_from_file(const char* name);
int SSL_CTX_set_default_verify_paths(void* context);
int SSL_use_certificate_file(void* ssl, const char* name, int type);
int curl_mime_filedata(void* part, const char* name);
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

// The same families by spellings no list of names held.

// caught: g_app_info_launch_uris_async
void gio_launch_async(void* app) {
  g_app_info_launch_uris_async(app, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// caught: g_mkdtemp_full
char* glib_temporary(char* pattern) { return g_mkdtemp_full(pattern, 0700); }

// caught: gtk_show_uri_on_window
bool gtk_open(const char* uri) { return gtk_show_uri_on_window(nullptr, uri, 0, nullptr) != 0; }

// caught: g_subprocess_get_type
void* gio_start_as_object(const char* program) {
  return g_initable_new(g_subprocess_get_type(), nullptr, nullptr, "argv", program, nullptr);
}

// caught: g_file_new_build_filename
void* gio_built_name(const char* folder) { return g_file_new_build_filename(folder, "a", nullptr); }

// caught: g_vfs_get_file_for_path
void* gio_vfs_file(void* vfs, const char* name) { return g_vfs_get_file_for_path(vfs, name); }

// caught: gdk_pixbuf_new_from_file
void* pixbuf_load(const char* name) { return gdk_pixbuf_new_from_file(name, nullptr); }

// caught: gdk_pixbuf_save
bool pixbuf_save(void* pixbuf, const char* name) {
  return gdk_pixbuf_save(pixbuf, name, "png", nullptr, nullptr) != 0;
}

// caught: gtk_image_new_from_file
void* gtk_image(const char* name) { return gtk_image_new_from_file(name); }

// caught: dlsym
void* looked_up_open() { return dlsym(RTLD_DEFAULT, "open"); }

// caught: SSL_CTX_set_default_verify_paths
bool openssl_default_paths(void* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

// caught: SSL_use_certificate_file
bool openssl_certificate(void* ssl, const char* name) {
  return SSL_use_certificate_file(ssl, name, 1) == 1;
}

// caught: posix_spawn_file_actions_addopen
int spawn_opening(posix_spawn_file_actions_t* actions, const char* name) {
  return posix_spawn_file_actions_addopen(actions, 1, name, O_WRONLY, 0);
}

// caught: curl_mime_filedata
int curl_file_part(void* part, const char* name) { return curl_mime_filedata(part, name); }

}  // namespace planted
