// A user-space file system for the tests: SOURCE shown read-only at MOUNTPOINT, entry by entry, with the kernel told
// to keep every status it is given for an hour, as a server that answers slowly would have it keep them for a
// while. A status asked of the server itself (a forced query) shows what SOURCE holds now; one the kernel answers
// from what it keeps shows what it held when last asked.
//
// Usage: stow-test-passthrough-fuse SOURCE MOUNTPOINT. It mounts, writes "mounted" and a line break to its
// standard output and closes it (the caller's sign that the file system answers), then serves until it is
// unmounted, or until its parent ends (it then unmounts itself). Exits 0 after an unmount, 1 when it cannot mount.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string gSource;

std::string InSource(const char* path) {
  return gSource + path;
}

void* Init(struct fuse_conn_info* /*connection*/, struct fuse_config* config) {
  config->attr_timeout = 3600;
  config->entry_timeout = 3600;
  config->negative_timeout = 0;
  config->kernel_cache = 0;
  return nullptr;
}

int GetAttributes(const char* path, struct stat* status, struct fuse_file_info* file) {
  const int result =
      file != nullptr ? ::fstat(static_cast<int>(file->fh), status) : ::lstat(InSource(path).c_str(), status);
  return result == 0 ? 0 : -errno;
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                  struct fuse_file_info* /*file*/, enum fuse_readdir_flags /*flags*/) {
  DIR* directory = ::opendir(InSource(path).c_str());
  if (directory == nullptr) {
    return -errno;
  }
  while (const struct dirent* entry = ::readdir(directory)) {
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  ::closedir(directory);
  return 0;
}

int Open(const char* path, struct fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    return -EROFS;
  }
  const int descriptor = ::open(InSource(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return -errno;
  }
  file->fh = static_cast<std::uint64_t>(descriptor);
  return 0;
}

int Read(const char* /*path*/, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  const ssize_t read = ::pread(static_cast<int>(file->fh), buffer, size, offset);
  return read < 0 ? -errno : static_cast<int>(read);
}

int Release(const char* /*path*/, struct fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT\n", argv[0]);
    return 2;
  }
  gSource = argv[1];
  // Its parent's end is a stop: the file system is never left mounted without a server.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  struct fuse_operations operations {};
  operations.init = Init;
  operations.getattr = GetAttributes;
  operations.readdir = ReadDirectory;
  operations.open = Open;
  operations.read = Read;
  operations.release = Release;
  struct fuse_args arguments = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&arguments, argv[0]);
  struct fuse* fuse = fuse_new(&arguments, &operations, sizeof operations, nullptr);
  fuse_opt_free_args(&arguments);
  if (fuse == nullptr) {
    return 1;
  }
  if (fuse_mount(fuse, argv[2]) != 0) {
    fuse_destroy(fuse);
    return 1;
  }
  if (fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  static const char kMounted[] = "mounted\n";
  const bool told = ::write(STDOUT_FILENO, kMounted, sizeof kMounted - 1) == static_cast<ssize_t>(sizeof kMounted - 1);
  ::close(STDOUT_FILENO);
  const int served = told ? fuse_loop(fuse) : 1;
  fuse_remove_signal_handlers(fuse_get_session(fuse));
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return served == 0 ? 0 : 1;
}
