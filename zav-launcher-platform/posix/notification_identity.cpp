/*
 * Puts a desktop entry for the launcher in the user's applications folder and gives it an icon
 * taken from ICO data. register_notification_identity writes the entry without an icon first, then
 * stores the PNG and writes the entry again with its path, so a failure with the icon still leaves
 * a named entry behind.
 */
#include "zav-launcher-platform/notification_identity.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zav-launcher-platform/autostart.h"
#include "zav-launcher-platform/small_file.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kIconFileCap = 16 * 1024 * 1024;
constexpr std::size_t kEntryCap = 64 * 1024;

// Reads little-endian whatever the host's order: bytes 34 12 give 0x1234. There is no bounds check
// here, so callers make sure that the bytes exist.
std::uint32_t le16(std::span<const std::byte> b, std::size_t at) {
  return std::to_integer<std::uint32_t>(b[at]) | std::to_integer<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t le32(std::span<const std::byte> b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

// The running executable, for the entry's Exec line; empty when unknown.
std::string own_executable() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold
  // only part of the path and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  return {buffer.data(), static_cast<std::size_t>(n)};
}

std::expected<void, std::string> write_entry(const fs::path& entry,
                                             const std::optional<fs::path>& icon) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarvenholt Launcher\n";
  if (const std::string exe = own_executable(); !exe.empty()) {
    text += "Exec=" + desktop_exec_value({exe}) + "\n";
  }
  if (icon) text += "Icon=" + icon->string() + "\n";
  text += std::string("StartupWMClass=") + kLauncherWindowClass + "\n";
  // Keeps the entry out of application menus.
  text += "NoDisplay=true\n";
  // Written at every start: an unchanged entry is left as it is.
  if (auto existing = small_file::read(entry, kEntryCap); existing && *existing == text) return {};
  return small_file::replace(entry, std::as_bytes(std::span(text)));
}

}  // namespace

std::optional<std::span<const std::byte>> find_icon_png(std::span<const std::byte> ico,
                                                        unsigned width) {
  // An ICO begins with a zero word, type 1 and the image count. Records of 16 bytes follow from
  // offset 6, so the third (n = 2) is at 38.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return std::nullopt;
  const std::uint32_t count = le16(ico, 4);
  for (std::uint32_t n = 0; n < count; ++n) {
    const std::size_t at = 6 + std::size_t{16} * n;
    // The count comes from the data and may promise more records than there are.
    if (at + 16 > ico.size()) break;
    // The width is one byte, in which ICO writes 256 as 0, so a 256-pixel image is asked for with
    // 0.
    if (std::to_integer<unsigned>(ico[at]) != width) continue;
    const std::uint64_t size = le32(ico, at + 8);
    const std::uint64_t offset = le32(ico, at + 12);
    // Both values are 32-bit numbers held in 64 bits, so their sum cannot wrap. The minimum size
    // keeps the signature comparison inside the image; an image stored as a bitmap fails that
    // comparison and the search goes on.
    if (size < kPngSignature.size() || offset + size > ico.size()) continue;
    const auto image = ico.subspan(offset, size);
    if (std::memcmp(image.data(), kPngSignature.data(), kPngSignature.size()) != 0) continue;
    return image;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> notification_identity_entry_path() {
  const std::string name = std::string(kNotificationAppId) + ".desktop";
  // A relative XDG_DATA_HOME is passed over in favour of HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return fs::path(data) / "applications" / name;
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return fs::path(home) / ".local" / "share" / "applications" / name;
  }
  return std::unexpected("neither XDG_DATA_HOME nor HOME is set");
}

std::expected<void, std::string> register_notification_identity(const fs::path& folder,
                                                                std::span<const std::byte> icon) {
  auto entry = notification_identity_entry_path();
  if (!entry) return std::unexpected(entry.error());
  if (auto named = write_entry(*entry, std::nullopt); !named) return named;

  const auto image = find_icon_png(icon, 96);
  // Without a usable image the entry stays without an icon, and the call still succeeds.
  if (!image) return {};
  const fs::path icon_path = folder / kNotificationIconName;
  const auto existing = small_file::read(icon_path, kIconFileCap);
  // The read may fail or succeed with no content; either way the icon is written.
  const bool same =
      existing && *existing && std::ranges::equal(std::as_bytes(std::span(**existing)), *image);
  if (!same) {
    if (auto written = small_file::replace(icon_path, *image); !written) return written;
  }
  return write_entry(*entry, icon_path);
}

}  // namespace zav_launcher_platform
