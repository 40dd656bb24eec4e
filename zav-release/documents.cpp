/*
 * Turns a signed channel or manifest document into a verified record, or into the first error
 * found. Both kinds pass through read_signed, which checks the signature over the raw bytes before
 * a record is read from them. The signed comment is then held against the record's own fields, the
 * field rules follow, and the canonical form is checked last. The result carries the record with
 * the hash and size of the bytes that were verified.
 */
#include "zav-release/documents.h"

#include <algorithm>
#include <string>

#include "zav-portable/text.h"
#include "zav-release/path.h"

namespace zav_release {

namespace {

bool in_seq_range(std::uint64_t seq) { return seq >= 1 && seq <= MAX_SEQ; }

// The range is spelled out in the message, so it must be kept in step with MAX_SEQ.
ReleaseError seq_error(std::string_view field, std::uint64_t value) {
  return ReleaseError::Field{field, std::to_string(value) + " is outside 1..=2^53-1"};
}

// The signed comment must name exactly this document: kind, id, sequence and
// the SHA-256 of the bytes that were verified.
std::expected<void, ReleaseError> check_trusted_comment(const VerifiedSignature& signature,
                                                        std::string_view kind_word,
                                                        std::string_view id, std::uint64_t seq) {
  // The id and sequence come from the parsed record but the hash from the verified bytes, so a
  // comment signed for another document or another sequence does not match. The whole text is
  // compared, not its parts.
  std::string expected = trusted_comment_for(kind_word, id, std::to_string(seq), signature.sha256);
  if (signature.trusted_comment != expected) {
    return fail(
        ReleaseError::TrustedCommentMismatch{signature.trusted_comment, std::move(expected)});
  }
  return {};
}

std::expected<void, ReleaseError> check_channel_fields(const Channel& c) {
  if (!is_channel_name(c.channel)) {
    return fail(ReleaseError::Field{"channel", "does not match ^[a-z][a-z0-9-]{0,15}$"});
  }
  if (!in_seq_range(c.seq)) return fail(seq_error("seq", c.seq));
  if (!is_release_id(c.release_id)) {
    return fail(ReleaseError::Field{"release_id", "does not match the release id rule"});
  }
  if (!in_seq_range(c.release_seq)) return fail(seq_error("release_seq", c.release_seq));
  if (!is_hash_text(c.manifest_sha256)) {
    return fail(ReleaseError::Field{"manifest_sha256", "must be 64 lowercase hex digits"});
  }
  if (c.manifest_size < 1 || c.manifest_size > MAX_MANIFEST_BYTES) {
    return fail(ReleaseError::Field{"manifest_size", "outside 1..=MAX_MANIFEST_BYTES"});
  }
  return {};
}

// Without the length check the subtraction would wrap round for a name such as "a.b". Case is
// ignored: "Setup.EXE" passes.
bool ends_in_exe(std::string_view entry) {
  if (entry.size() < 4) return false;
  return zav_portable::ascii_lowercase(entry.substr(entry.size() - 4)) == ".exe";
}

// The order matters: the count is capped before the loop, and the loop proves the sorting that the
// search for the entry relies on.
std::expected<void, ReleaseError> check_manifest_fields(const Manifest& m) {
  if (!is_release_id(m.release_id)) {
    return fail(ReleaseError::Field{"release_id", "does not match the release id rule"});
  }
  if (!in_seq_range(m.release_seq)) return fail(seq_error("release_seq", m.release_seq));
  if (!is_platform_name(m.platform)) {
    return fail(ReleaseError::Field{"platform", "must match ^[a-z0-9_-]{1,32}$"});
  }
  if (!is_hash_text(m.record_sha256)) {
    return fail(ReleaseError::Field{"record_sha256", "must be 64 lowercase hex digits"});
  }
  // Checked before the loop, because this cap bounds both its work and the sum below.
  if (m.files.size() > MAX_MANIFEST_FILES) {
    return fail(
        ReleaseError::TotalsRule{"more than " + std::to_string(MAX_MANIFEST_FILES) + " files"});
  }

  // At most 200000 sizes of at most 2^32 each: the sum cannot overflow.
  std::uint64_t sum = 0;
  const FileEntry* previous = nullptr;
  for (const FileEntry& file : m.files) {
    if (auto ok = validate_release_path(file.path); !ok) return ok;
    if (file.size > MAX_FILE_BYTES) {
      return fail(ReleaseError::Path{file.path, "size above MAX_FILE_BYTES"});
    }
    if (!is_hash_text(file.sha256)) {
      return fail(ReleaseError::Path{file.path, "sha256 must be 64 lowercase hex digits"});
    }
    // Strictly less also refuses a path listed twice. The order is by bytes, not by folder or
    // letter case: "B" comes before "a", and "a.txt" before "a/b" because '.' is 0x2E and '/' is
    // 0x2F.
    if (previous != nullptr && !(previous->path < file.path)) {
      return fail(
          ReleaseError::Path{file.path, "files not sorted strictly ascending by path bytes"});
    }
    sum += file.size;
    // Points into m.files, which stays unchanged during the loop.
    previous = &file;
  }

  // The neighbour test above cannot stand in for this: "README" and "readme" differ as bytes, pass
  // it, and may lie far apart in the list.
  if (auto ok = check_case_folding(m.files); !ok) return ok;

  // The declared totals must agree with the list itself; the limit below is then applied to the
  // computed sum.
  if (m.totals.files != m.files.size() || m.totals.bytes != sum) {
    return fail(ReleaseError::TotalsRule{"declared " + std::to_string(m.totals.files) +
                                         " files / " + std::to_string(m.totals.bytes) +
                                         " bytes, listed " + std::to_string(m.files.size()) +
                                         " / " + std::to_string(sum)});
  }
  if (sum > MAX_TOTAL_BYTES) {
    return fail(ReleaseError::TotalsRule{std::to_string(sum) + " bytes above MAX_TOTAL_BYTES"});
  }

  // Only the ending is compared without case. The search below wants the exact bytes, so "App.EXE"
  // must be listed as "App.EXE".
  if (!ends_in_exe(m.entry)) return fail(ReleaseError::Field{"entry", "must end in .exe"});
  // The paths are proven strictly ascending by now.
  const auto found = std::lower_bound(
      m.files.begin(), m.files.end(), m.entry,
      [](const FileEntry& file, const std::string& entry) { return file.path < entry; });
  // lower_bound gives the first path not less than the entry, which may be a different path or the
  // end. An empty file list also ends here, so a manifest without files is refused.
  if (found == m.files.end() || found->path != m.entry) {
    return fail(ReleaseError::Field{"entry", "is not one of files[].path"});
  }
  return {};
}

// The stages both checks share before their own field rules: signature, the
// format gate, the strict read and the trusted comment.
template <class Record>
std::expected<std::pair<Record, VerifiedSignature>, ReleaseError> read_signed(
    const TrustedKey& key, std::string_view document, std::string_view signature,
    std::uint64_t limit, std::string_view kind_word, std::string_view kind) {
  // Runs first so that no field of an unverified document is looked at. Its result also supplies
  // the comment and hash that the callers use.
  auto verified = verify_signed_document(key, document, signature, limit, kind_word);
  if (!verified) return fail(std::move(verified.error()));
  if (auto gate = probe_gate(document, kind); !gate) return fail(std::move(gate.error()));
  auto record = read_strict<Record>(document);
  if (!record) return fail(ReleaseError::StrictParse{record.error().text()});
  return std::pair<Record, VerifiedSignature>{std::move(*record), std::move(*verified)};
}

}  // namespace

std::expected<VerifiedChannel, ReleaseError> verify_channel(const TrustedKey& key,
                                                            std::string_view document,
                                                            std::string_view signature) {
  auto read =
      read_signed<Channel>(key, document, signature, MAX_CHANNEL_BYTES, "channel", kChannelKind);
  if (!read) return fail(std::move(read.error()));
  // These are references into read, not copies, so the record must stay whole until the last check
  // has used it.
  auto& [channel, verified] = *read;
  // A channel is bound by its own name and seq; release_seq belongs to the release it points to
  // and is only range-checked.
  if (auto ok = check_trusted_comment(verified, "channel", channel.channel, channel.seq); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_channel_fields(channel); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_canonical(document, channel); !ok) return fail(std::move(ok.error()));
  // Only now are the record and hash moved out, since every check above still reads them.
  return VerifiedChannel{std::move(channel), std::move(verified.sha256), document.size()};
}

std::expected<VerifiedManifest, ReleaseError> verify_manifest(const TrustedKey& key,
                                                              std::string_view document,
                                                              std::string_view signature) {
  auto read = read_signed<Manifest>(key, document, signature, MAX_MANIFEST_BYTES, "manifest",
                                    kManifestKind);
  if (!read) return fail(std::move(read.error()));
  auto& [manifest, verified] = *read;
  // Here the id and sequence are those of the release, as a manifest has no sequence of its own.
  if (auto ok =
          check_trusted_comment(verified, "manifest", manifest.release_id, manifest.release_seq);
      !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = check_manifest_fields(manifest); !ok) return fail(std::move(ok.error()));
  // Needs the original bytes as well as the record, so it comes before the move below.
  if (auto ok = check_canonical(document, manifest); !ok) return fail(std::move(ok.error()));
  return VerifiedManifest{std::move(manifest), std::move(verified.sha256), document.size()};
}

}  // namespace zav_release
