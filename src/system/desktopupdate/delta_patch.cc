/*
 * Rebuilds a file in memory from an installed file and a patch, and works out which folders an
 * install target stands for. ApplyBinaryPatch checks the header, then takes the control, diff and
 * extra blocks in that order from a single RawInflater, and only then replays the controls over
 * the base. The order is fixed: the blocks follow each other without marks, and the sizes of the
 * last two are known only as sums over the control entries. Patch failures go through BadPatch and
 * so carry kErrInvalidArchive; the errors of TargetInstallContainer do not.
 */
#include "system/desktopupdate/delta_patch.h"

#include <zlib.h>

#include <cstring>

#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {

namespace {

// The detail is wrapped under the text of kErrInvalidArchive and the result given its identity, so
// callers can test with Is() while the log still shows the cause.
Error BadPatch(std::string_view detail) {
  return Error::WithIdentity(
      Error::Wrap(kErrInvalidArchive.Text(), Error::New(std::string(detail))), kErrInvalidArchive);
}

// Goes from the highest byte down, so the value does not depend on the host's byte order. Without
// the cast to unsigned char a byte such as 0x80 could be sign-extended and set all the higher
// bits. The caller must have checked that eight bytes exist at `at`.
uint64_t ReadU64(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint32_t ReadU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The patch's raw DEFLATE stream, read in exact amounts.
class RawInflater {
 public:
  explicit RawInflater(std::string_view input) {
    // Negative window bits select raw DEFLATE: no zlib header is expected and no checksum is
    // verified at the end.
    initialized_ = inflateInit2(&z_, -15) == Z_OK;
    ok_ = initialized_;
    // Only a pointer is kept, so the patch bytes must outlive the inflater.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
  }
  ~RawInflater() {
    if (initialized_) inflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would call inflateEnd on it.
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Fills `out` whole; false when the stream ends or breaks first.
  bool ReadExactly(char* out, size_t n) {
    // With n == 0 the loop is skipped and the call succeeds even after the stream has ended, which
    // a patch without diff or extra bytes relies on.
    size_t done = 0;
    while (done < n) {
      if (!ok_ || ended_) return false;
      // avail_out is 32 bits wide, so one call is offered at most 1 GiB.
      size_t want = std::min<size_t>(n - done, size_t{1} << 30);
      z_.next_out = reinterpret_cast<Bytef*>(out + done);
      z_.avail_out = static_cast<uInt>(want);
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = want - z_.avail_out;
      done += got;
      // An end or error that comes together with the last wanted byte does not fail this call; the
      // flags make the next read of a byte, or EndsCleanly, report it.
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK || (got == 0 && z_.avail_in == 0)) {
        ok_ = false;
      }
    }
    return true;
  }

  // The stream ends here, with no compressed byte after it.
  bool EndsCleanly() {
    if (!ok_) return false;
    // ReadExactly stops once its output is full, which can be before zlib has consumed the end
    // marker. One byte of room lets it go on to that marker; if the byte gets filled, there was
    // more data than the controls account for.
    if (!ended_) {
      char probe;
      z_.next_out = reinterpret_cast<Bytef*>(&probe);
      z_.avail_out = 1;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_STREAM_END || z_.avail_out == 0) return false;
      ended_ = true;
    }
    return z_.avail_in == 0;
  }

 private:
  z_stream z_{};
  bool initialized_ = false;
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::string> ApplyBinaryPatch(std::string_view base, std::string_view patch) {
  if (static_cast<int64_t>(patch.size()) < kPatchHeaderBytes ||
      patch.substr(0, 8) != std::string_view(kPatchMagic, 8)) {
    return Fail(BadPatch("invalid binary patch header"));
  }
  const uint64_t new_size = ReadU64(patch, 8);
  const uint64_t count = ReadU64(patch, 16);
  // Checked before anything is allocated: the control block is thereby at most 4194304 * 16 bytes,
  // 64 MiB. The first test also keeps new_size + 1 from wrapping to 0.
  if (new_size > kMaxPatchNewSize || count > kMaxPatchControls || count > new_size + 1) {
    return Fail(BadPatch("binary patch header exceeds limits"));
  }
  RawInflater in(patch.substr(kPatchHeaderBytes));
  std::string raw(count * 16, '\0');
  if (!in.ReadExactly(raw.data(), raw.size())) {
    return Fail(BadPatch("truncated patch control stream"));
  }
  std::vector<PatchControl> controls(count);
  uint64_t add_total = 0, extra_total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    PatchControl& c = controls[i];
    c.add_len = ReadU32(raw, i * 16);
    c.extra_len = ReadU32(raw, i * 16 + 4);
    c.seek_off = static_cast<int64_t>(ReadU64(raw, i * 16 + 8));
    add_total += c.add_len;
    extra_total += c.extra_len;
    // Both sums stay below 2^55 (at most 4 Mi entries of 32-bit lengths).
    if (add_total + extra_total > new_size) {
      return Fail(BadPatch("patch control lengths exceed target size"));
    }
  }
  if (add_total + extra_total != new_size) {
    return Fail(BadPatch("patch control lengths do not match target size"));
  }
  // clear() alone would keep the capacity; the control bytes are given up before the diff, extra
  // and output buffers are allocated.
  raw.clear();
  raw.shrink_to_fit();
  std::string diff(add_total, '\0');
  if (!in.ReadExactly(diff.data(), diff.size())) {
    return Fail(BadPatch("truncated patch diff stream"));
  }
  std::string extra(extra_total, '\0');
  if (!in.ReadExactly(extra.data(), extra.size())) {
    return Fail(BadPatch("truncated patch extra stream"));
  }
  if (!in.EndsCleanly()) return Fail(BadPatch("unexpected trailing bytes in binary patch"));

  std::string out(new_size, '\0');
  const int64_t base_len = static_cast<int64_t>(base.size());
  const int64_t out_len = static_cast<int64_t>(new_size);
  // Only base_pos can move backwards or leave its range. The other three just advance, and the
  // sums checked above keep diff_pos and extra_pos inside their buffers.
  int64_t base_pos = 0, new_pos = 0, diff_pos = 0, extra_pos = 0;
  for (const PatchControl& c : controls) {
    const int64_t add = c.add_len;
    if (add > 0) {
      // Compares with the room left instead of adding, so nothing can overflow: with a base of 64
      // and base_pos 62, an add of 4 exceeds the remaining 2. An entry with add_len 0 skips the
      // test, so the position may lie outside in between.
      if (base_pos < 0 || base_pos > base_len || add > base_len - base_pos ||
          add > out_len - new_pos) {
        return Fail(BadPatch("patch add range out of bounds"));
      }
      const unsigned char* b = reinterpret_cast<const unsigned char*>(base.data()) + base_pos;
      const unsigned char* d = reinterpret_cast<const unsigned char*>(diff.data()) + diff_pos;
      unsigned char* o = reinterpret_cast<unsigned char*>(out.data()) + new_pos;
      for (int64_t i = 0; i < add; ++i) o[i] = static_cast<unsigned char>(b[i] + d[i]);
      base_pos += add;
      new_pos += add;
      diff_pos += add;
    }
    const int64_t ext = c.extra_len;
    if (ext > 0) {
      if (ext > out_len - new_pos) return Fail(BadPatch("patch extra range out of bounds"));
      std::memcpy(out.data() + new_pos, extra.data() + extra_pos, static_cast<size_t>(ext));
      new_pos += ext;
      extra_pos += ext;
    }
    // A position that cannot be held is out of bounds for any later add;
    // wrapping it around could bring it back inside.
    if (__builtin_add_overflow(base_pos, c.seek_off, &base_pos)) {
      return Fail(BadPatch("patch add range out of bounds"));
    }
  }
  if (new_pos != out_len) return Fail(BadPatch("incomplete binary patch output"));
  return out;
}

// Goes by the path text alone: absolute() neither resolves links nor needs the target to exist, so
// a target reached through a link keeps that link. A trailing slash leaves an empty file name,
// which is refused.
Result<InstallContainer> TargetInstallContainer(const std::filesystem::path& target,
                                                std::string_view platform) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(target, ec);
  if (ec) return Fail(Error::New("invalid target path"));
  std::string name = abs.filename().string();
  if (platform == "windows-amd64") {
    if (ToLowerAscii(name) != "zolvex.exe") return Fail(Error::New("invalid Windows target path"));
    // The program file lies directly in the install folder, so both fields are its parent. In the
    // bundle forms below the root is the bundle itself and the container the folder around it,
    // which is why entry paths begin with the bundle's name.
    return InstallContainer{abs.parent_path(), abs.parent_path()};
  }
  if (platform.starts_with("darwin-")) {
    if (name != "Zolvex.app") return Fail(Error::New("invalid macOS target path"));
    return InstallContainer{abs.parent_path(), abs};
  }
  if (platform == "linux-amd64") {
    if (name != "Zolvex-linux") return Fail(Error::New("invalid Linux target path"));
    return InstallContainer{abs.parent_path(), abs};
  }
  return Fail(kErrUnsupported);
}

}  // namespace zolvex::desktopupdate
