"""The libraries' file, folder and program-start APIs, by family.

A library that reaches the disk or starts a program offers many spellings of
it (an async variant, a _full variant, a macro over a generic control call, an
option constant), and new ones come with each release: a list of names misses
the next one. So both checks match whole families here, by the name's prefix
or by the words of its name: check_os_calls.py in the sources (where macros
and option constants are still visible), check_os_symbols.py in the built
objects' symbols.
"""

import re

# The C library's functions that name a file, walk a folder, make a temporary
# file, start a program or enter the kernel directly (glibc's fcntl.h,
# unistd.h, stdio.h, stdlib.h, sys/stat.h, dirent.h, ftw.h, fts.h, glob.h,
# spawn.h, sys/xattr.h, utime.h, sys/time.h, sys/statvfs.h, sys/statfs.h,
# sys/mount.h, sys/mman.h, sys/inotify.h, sys/fanotify.h, mntent.h, dlfcn.h),
# with their large-file, fortified (_chk, _2) and pre-2.33 stat (__xstat)
# names.
NAME_CALLS = {  # resolve a file or folder name (or change how names resolve)
    "open", "open64", "__open_2", "__open64_2", "openat", "openat64", "__openat_2",
    "__openat64_2", "creat", "creat64", "fopen", "fopen64", "freopen", "freopen64",
    "stat", "stat64", "lstat", "lstat64", "fstatat", "fstatat64", "statx", "__xstat",
    "__xstat64", "__lxstat", "__lxstat64", "__fxstatat", "__fxstatat64", "access", "eaccess",
    "euidaccess", "faccessat", "truncate", "truncate64", "chmod", "lchmod", "fchmodat", "chown",
    "lchown", "fchownat", "utime", "utimes", "lutimes", "futimesat", "utimensat", "mkdir",
    "mkdirat", "mkfifo", "mkfifoat", "mknod", "mknodat", "__xmknod", "__xmknodat", "rmdir",
    "unlink", "unlinkat", "remove", "rename", "renameat", "renameat2", "link", "linkat",
    "symlink", "symlinkat", "readlink", "readlinkat", "__readlink_chk", "__readlinkat_chk",
    "realpath", "__realpath_chk", "canonicalize_file_name", "chdir", "fchdir", "chroot",
    "getcwd", "__getcwd_chk", "getwd", "__getwd_chk", "get_current_dir_name", "pathconf",
    "statvfs", "statvfs64", "statfs", "statfs64", "getxattr", "lgetxattr", "setxattr",
    "lsetxattr", "listxattr", "llistxattr", "removexattr", "lremovexattr", "name_to_handle_at",
    "open_by_handle_at", "inotify_add_watch", "fanotify_mark", "mount", "umount", "umount2",
    "swapon", "swapoff", "acct", "shm_open", "shm_unlink", "setmntent", "dlopen", "dlmopen",
}
WALK_CALLS = {  # list or walk a folder
    "opendir", "fdopendir", "readdir", "readdir64", "readdir_r", "readdir64_r", "getdents64",
    "getdirentries", "getdirentries64", "scandir", "scandir64", "scandirat", "scandirat64",
    "nftw", "nftw64", "ftw", "ftw64", "fts_open", "fts64_open", "fts_read", "fts64_read",
    "glob", "glob64",
}
TEMP_CALLS = {  # make a temporary file or folder
    "tmpfile", "tmpfile64", "mkstemp", "mkstemp64", "mkstemps", "mkstemps64", "mkostemp",
    "mkostemp64", "mkostemps", "mkostemps64", "mkdtemp", "mktemp", "tmpnam", "tmpnam_r",
    "tempnam",
}
PROCESS_CALLS = {  # start or replace a program
    "fork", "vfork", "_Fork", "clone", "clone3", "daemon", "system", "popen", "execl", "execle",
    "execlp", "execv", "execve", "execvp", "execvpe", "execveat", "fexecve", "posix_spawn",
    "posix_spawnp",
}
RAW_CALLS = {"syscall"}  # any system call by number
# The libraries the executable links (GLib, GIO and the toolkit, OpenSSL,
# libcurl) are matched by family below, not name by name.
C_CALLS = {name: kind for kinds, kind in (
    (NAME_CALLS, "a file call by name"),
    (WALK_CALLS, "a folder walk"),
    (TEMP_CALLS, "a temporary file"),
    (PROCESS_CALLS, "a program start"),
    (RAW_CALLS, "a raw system call")) for name in kinds}

# GLib, GIO, GDK and GTK: every function and type of GIO's file, app-info and
# subprocess APIs, GLib's spawn, temporary, folder and stdio wrappers, and the
# toolkit's loaders and savers that take a file name.
GLIB_FILE = (r"g_file_\w+|g_vfs_\w+|G_TYPE_(?:FILE|VFS)\w*|g_local_file\w*|g_dir_\w+|g_mkdir\w*|"
             r"g_mkdtemp\w*|g_mkstemp\w*|g_(?:open|creat|fopen|freopen|stat|lstat|access|chmod|"
             r"chdir|remove|rename|unlink|rmdir|utime)|g_key_file_(?:load_from|save_to)_\w+|"
             r"g_mapped_file_new\w*|g_module_open\w*|g_io_channel_new_file|"
             r"(?:gtk|gdk)_\w+_(?:from|to)_(?:file|filename|path)\w*|gdk_pixbuf_save\w*|"
             r"gdk_pixbuf_get_file_info\w*")
GLIB_PROCESS = (r"g_subprocess\w*|G_TYPE_SUBPROCESS\w*|g_app_info_\w+|G_TYPE_APP_INFO\w*|"
                r"g_desktop_app_info\w*|G_TYPE_DESKTOP_APP_INFO\w*|g_spawn_\w+|gtk_show_uri\w*")

# The C library's symbol lookup (a file call fetched by its name) and the
# spawn file actions that open a file by name in the child.
LIBC_INDIRECT = r"dl(?:open|mopen|sym|vsym)|posix_spawn_file_actions_add(?:open|chdir\w*)"

# OpenSSL: a function of its that takes a file or folder name says so in its
# name (BIO_read_filename, SSL_use_certificate_file, X509_LOOKUP_hash_dir,
# SSL_CTX_set_default_verify_paths, X509_STORE_load_locations, ...). The
# getters of the default locations only give the names.
OPENSSL_NAME = re.compile(r"\b(?:SSL|X509|BIO|RAND|N?CONF|OSSL|ENGINE|CTLOG|OPENSSL|PEM)_\w+")
OPENSSL_PATH_WORDS = {"file", "filename", "files", "path", "paths", "dir", "locations"}
OPENSSL_LOADERS = re.compile(r"^(?:SSL_CTX_set_default_verify_store|X509_(?:STORE|LOOKUP)_"
                             r"load_store\w*|X509_LOOKUP_store|OSSL_STORE_open\w*|"
                             r"OSSL_PROVIDER_(?:try_)?load\w*|N?CONF_load\w*|CONF_modules_load\w*|"
                             r"OPENSSL_config|ENGINE_by_id|ENGINE_load_\w+)$")
OPENSSL_NAMES_ONLY = {
    "X509_get_default_cert_file", "X509_get_default_cert_file_env", "X509_get_default_cert_dir",
    "X509_get_default_cert_dir_env", "X509_get_default_cert_area", "X509_get_default_private_dir",
    "RAND_file_name",
}


def is_openssl_loader(name):
    """Whether the OpenSSL name opens a file or folder by its name."""
    if name in OPENSSL_NAMES_ONLY:
        return False
    return bool(OPENSSL_LOADERS.match(name)) or \
        bool(OPENSSL_PATH_WORDS & set(name.lower().split("_")[1:]))


# libcurl: every option whose name says it names a file, a folder or a
# socket path, or hands curl a stream (a blob in memory is fine), and the
# form and MIME calls that read a file.
CURL_OPTION = re.compile(r"\bCURLOPT_(\w+)")
CURL_NAMING_WORDS = re.compile(r"FILE|PATH|CERT|KEY|CAINFO|NETRC|HSTS|ALTSVC|KNOWNHOSTS|COOKIE|"
                               r"EGDSOCKET|STDERR|ENGINE")
CURL_NOT_A_FILE = {
    "INFILESIZE", "INFILESIZE_LARGE", "MAXFILESIZE", "MAXFILESIZE_LARGE", "FILETIME",
    "FTP_FILEMETHOD", "NEW_FILE_PERMS", "PATH_AS_IS", "SSLCERTTYPE", "SSLKEYTYPE",
    "PROXY_SSLCERTTYPE", "PROXY_SSLKEYTYPE", "KEYPASSWD", "SSLKEYPASSWD", "SSLCERTPASSWD",
    "PROXY_KEYPASSWD", "CERTINFO", "COOKIE", "COOKIESESSION", "HSTS_CTRL", "HSTSREADFUNCTION",
    "HSTSREADDATA", "HSTSWRITEFUNCTION", "HSTSWRITEDATA", "ALTSVC_CTRL", "SSH_KEYFUNCTION",
    "SSH_KEYDATA", "SSH_HOSTKEYFUNCTION", "SSH_HOSTKEYDATA", "SSH_HOST_PUBLIC_KEY_MD5",
    "SSH_HOST_PUBLIC_KEY_SHA256",
}
CURL_FILE_CALLS = r"curl_mime_filedata|curl_formadd"


def is_curl_file_option(option):
    """Whether CURLOPT_{option} makes curl open a file or folder by name."""
    return not option.endswith("_BLOB") and option not in CURL_NOT_A_FILE and \
        bool(CURL_NAMING_WORDS.search(option))


# curl_easy_setopt with an option that is not a CURLOPT_ name (a number, a
# cast, a variable): no check can tell what it sets.
CURL_SETOPT = re.compile(r"\bcurl_easy_setopt\s*\(\s*[^,;]*,(?!\s*CURLOPT_\w+\s*,)")

# A name of any family above, matched anywhere in code: called, taken by
# address or in a macro's arguments alike.
FAMILY_NAME = re.compile(r"\b(?:" + "|".join((GLIB_FILE, GLIB_PROCESS, LIBC_INDIRECT,
                                              CURL_FILE_CALLS)) + r")\b")


def source_findings(code):
    """[(offset, spelling)] of the families' names in code (comments and
    strings already blanked)."""
    found = [(m.start(), m.group(0)) for m in FAMILY_NAME.finditer(code)]
    found += [(m.start(), m.group(0)) for m in OPENSSL_NAME.finditer(code)
              if is_openssl_loader(m.group(0))]
    found += [(m.start(), m.group(0)) for m in CURL_OPTION.finditer(code)
              if is_curl_file_option(m.group(1))]
    found += [(m.start(), "curl_easy_setopt with an option not named CURLOPT_")
              for m in CURL_SETOPT.finditer(code)]
    return found


SYMBOL_FILE = re.compile(r"^(?:" + "|".join((GLIB_FILE, CURL_FILE_CALLS)) + r")$")
SYMBOL_PROCESS = re.compile(r"^(?:" + GLIB_PROCESS + r")$")
SYMBOL_INDIRECT = re.compile(r"^(?:" + LIBC_INDIRECT + r")$")


def symbol_verdict(symbol):
    """What a call of the library symbol does, by its family, or None."""
    if SYMBOL_PROCESS.match(symbol):
        return "a program start"
    if SYMBOL_FILE.match(symbol) or is_openssl_loader(symbol) and OPENSSL_NAME.match(symbol):
        return "a file call by name"
    if SYMBOL_INDIRECT.match(symbol):
        return "a file call by name"
    return None
