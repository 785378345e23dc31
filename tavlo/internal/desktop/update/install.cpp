#include "tavlo/internal/desktop/update/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "base/dynlib.h"
#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tavlo/platform/app_bundle.h"
#include "tavlo/platform/program_files.h"

namespace tavlo::desktop {
namespace {

// libzip is opened for an update's unpacking only, not linked: every start of the program
// (console-shim's above all) would load it and its compression libraries.
constexpr char kZipLibrary[] = "libzip.so.4";

// The functions of libzip that the unpacking calls.
struct Zip {
  decltype(&zip_open) open;
  decltype(&zip_discard) discard;
  decltype(&zip_strerror) strerror;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_get_name) get_name;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_fclose) fclose;
  decltype(&zip_file_get_error) file_get_error;
  decltype(&zip_error_init_with_code) error_init_with_code;
  decltype(&zip_error_strerror) error_strerror;
  decltype(&zip_error_fini) error_fini;
};

base::Result<const Zip*> LoadZip() {
  VYX_ASSIGN_OR_RETURN(void* lib, base::OpenLibrary(kZipLibrary));
  static Zip api;
  base::LibrarySymbols zip(lib, kZipLibrary);
  zip.Resolve("zip_open", api.open);
  zip.Resolve("zip_discard", api.discard);
  zip.Resolve("zip_strerror", api.strerror);
  zip.Resolve("zip_get_num_entries", api.get_num_entries);
  zip.Resolve("zip_get_name", api.get_name);
  zip.Resolve("zip_file_get_external_attributes", api.file_get_external_attributes);
  zip.Resolve("zip_fopen_index", api.fopen_index);
  zip.Resolve("zip_fread", api.fread);
  zip.Resolve("zip_fclose", api.fclose);
  zip.Resolve("zip_file_get_error", api.file_get_error);
  zip.Resolve("zip_error_init_with_code", api.error_init_with_code);
  zip.Resolve("zip_error_strerror", api.error_strerror);
  zip.Resolve("zip_error_fini", api.error_fini);
  VYX_RETURN_IF_ERROR(zip.Done());
  return &api;
}

// Opened once; every later call gets the same table or the same error.
base::Result<const Zip*> ZipLib() {
  static const base::Result<const Zip*> loaded = LoadZip();
  return loaded;
}

// The permission bits of entry i as its maker recorded them.
mode_t EntryMode(const Zip& z, zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (z.file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return 0;
  if (opsys == ZIP_OPSYS_UNIX) return mode_t((attr >> 16) & 0777);
  if (opsys == ZIP_OPSYS_DOS) return (attr & 0x01) ? 0444 : 0666;  // the read-only flag
  return 0;
}

// Writes one entry's content to path (created or truncated, mode for a new file).
base::Status WriteZipEntry(const Zip& z, zip_file_t* entry, const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::PathError("open", path, errno));
  base::ScopeExit close_fd([&fd] {
    if (fd >= 0) ::close(fd);
  });
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = z.fread(entry, buf, sizeof buf);
    if (n < 0) return base::Errf("read {}: {}", path, z.error_strerror(z.file_get_error(entry)));
    if (n == 0) break;
    VYX_RETURN_IF_ERROR(base::WriteAll(fd, std::string_view(buf, size_t(n)), path));
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return base::Err(base::PathError("close", path, errno));
  return base::Ok();
}

}  // namespace

base::Status Unzip(const std::string& archive, const std::string& folder_arg) {
  base::Result<const Zip*> lib = ZipLib();
  if (!lib) return base::Errf("open {}: {}", archive, lib.error().Message());
  const Zip& z = **lib;
  int err = 0;
  zip_t* za = z.open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    z.error_init_with_code(&ze, err);
    std::string why = z.error_strerror(&ze);
    z.error_fini(&ze);
    return base::Errf("open {}: {}", archive, why);
  }
  base::ScopeExit close_archive([&z, za] { z.discard(za); });
  const std::string folder = base::CleanPath(folder_arg);
  const zip_int64_t count = z.get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = z.get_name(za, zip_uint64_t(i), 0);
    if (!raw) return base::Errf("read {}: {}", archive, z.strerror(za));
    const std::string name = raw;
    const std::string target = base::JoinPath(folder, name);
    if (target != folder && !base::HasPrefix(target, folder + "/")) continue;  // leads out
    if (base::HasSuffix(name, "/")) {
      VYX_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
      continue;
    }
    VYX_RETURN_IF_ERROR(base::MkdirAll(base::DirName(target), 0755));
    mode_t mode = EntryMode(z, za, zip_uint64_t(i));
    if (mode == 0) mode = 0644;
    zip_file_t* entry = z.fopen_index(za, zip_uint64_t(i), 0);
    if (!entry) return base::Errf("open {} in {}: {}", name, archive, z.strerror(za));
    base::Status written = WriteZipEntry(z, entry, target, mode);
    z.fclose(entry);
    VYX_RETURN_IF_ERROR(written);
  }
  return base::Ok();
}

base::Status CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Err(base::PathError("open", src, errno));
  base::ScopeExit close_in([in] { ::close(in); });
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return base::Err(base::PathError("open", dst, errno));
  base::ScopeExit close_out([&out] {
    if (out >= 0) ::close(out);
  });
  // A leftover of an earlier attempt keeps its own mode otherwise, and the swapped-in program
  // might not be executable.
  if (::fchmod(out, mode) != 0) return base::Err(base::PathError("chmod", dst, errno));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::PathError("read", src, errno));
    if (n == 0) break;
    VYX_RETURN_IF_ERROR(base::WriteAll(out, std::string_view(buf, size_t(n)), dst));
  }
  int closing = out;
  out = -1;
  if (::close(closing) != 0) return base::Err(base::PathError("close", dst, errno));
  return base::Ok();
}

base::Result<std::string> InstallTavlo(const std::string& folder, const std::string& exe) {
  if (auto bundle = platform::AppBundleOf(exe)) {
    const std::string unpacked = base::JoinPath(folder, "tavlo.app");
    if (!base::IsDir(unpacked)) return base::Errf("更新包内未找到 tavlo.app");
    const std::string backup = *bundle + ".old";
    (void)base::RemoveAll(backup);  // an earlier backup: the rename below reports what matters
    if (::rename(bundle->c_str(), backup.c_str()) != 0) {
      return base::Err(base::Wrap(base::PathError("rename", *bundle, errno), "移开当前 App 失败(安装位置可能无写权限)"));
    }
    if (::rename(unpacked.c_str(), bundle->c_str()) != 0) {
      base::Error failed = base::PathError("rename", unpacked, errno);
      (void)::rename(backup.c_str(), bundle->c_str());
      return base::Err(failed);
    }
    return base::JoinPath(*bundle, "Contents/MacOS/tavlo");
  }
  // The pair, each copied to PATH.new first so that a failed copy changes nothing.
  const std::string window = platform::Beside(exe, platform::kWindowFile);
  const std::string installed[] = {exe, window};
  for (const char* name : {platform::kLauncherFile, platform::kWindowFile}) {
    if (!base::FileExists(base::JoinPath(folder, name))) return base::Errf("更新包内未找到 {}", name);
  }
  base::ScopeExit drop_fresh([&installed] {
    for (const std::string& path : installed) (void)::unlink((path + ".new").c_str());
  });
  VYX_RETURN_IF_ERROR(CopyFile(base::JoinPath(folder, platform::kLauncherFile), exe + ".new", 0755));
  VYX_RETURN_IF_ERROR(CopyFile(base::JoinPath(folder, platform::kWindowFile), window + ".new", 0755));
  // The window program first, the launcher last: the launcher's rename commits the update. A stop
  // in between leaves the old launcher, which runs either window program (they share only the
  // arguments); a new launcher never meets an older or missing window program.
  const std::string backup = window + ".old";
  (void)::unlink(backup.c_str());
  const bool backed_up = ::link(window.c_str(), backup.c_str()) == 0;  // none on a first install
  if (::rename((window + ".new").c_str(), window.c_str()) != 0) {
    return base::Err(base::PathError("rename", window + ".new", errno));
  }
  if (::rename((exe + ".new").c_str(), exe.c_str()) != 0) {
    base::Error failed = base::PathError("rename", exe + ".new", errno);
    if (backed_up) (void)::rename(backup.c_str(), window.c_str());  // the old pair again
    return base::Err(failed);
  }
  return exe;
}

}  // namespace tavlo::desktop
