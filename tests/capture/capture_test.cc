/*
 * Tests how a capture time and camera are found for a photo or video, and how an orientation is
 * read from image bytes. The time tests write a file, set its modification time to a known instant
 * where they rely on it, call read_capture_info and compare the whole CaptureInfo. The Capture
 * fixture runs them in UTC and in Berlin, which separates EXIF times, taken as they stand, from
 * movie and modification times, which are moved into the local zone. Sample photos are tagged by
 * exiftool once per suite, while damaged files and containers are assembled from bytes.
 */
#include "capture/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/fixtures.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

using testing::be;
using testing::box;
using testing::Bytes;
using testing::concat;
using testing::full_box;
using testing::le;
using testing::text_bytes;
using namespace std::string_view_literals;

constexpr std::int64_t kJune1At140322 = 1717250602;  // 2024-06-01 14:03:22 counted as UTC
constexpr std::int64_t kJune2At100000 = 1717322400;  // 2024-06-02 10:00:00
constexpr std::int64_t kNewYear2024 = 1704067200;    // 2024-01-01 00:00:00 UTC
constexpr std::int64_t kJuly2024 = 1719835200;       // 2024-07-01 12:00:00 UTC
constexpr std::uint64_t kMovieEpoch = 2082844800;    // 1904-01-01 to 1970-01-01

using testing::set_mtime;

using testing::exif_info;

// A TIFF-structured RAW laid out as libtiff writes it: the image data first, IFD0 after it. The
// next-IFD offset of IFD0 is then pointed far past the end, damage that only a reader keeping
// partial results gets past.
Bytes raw_with_late_directory(const std::filesystem::path& scratch, std::uint32_t image_bytes) {
  // The height is rounded down, so image_bytes should be a multiple of 1024: 1 << 20 gives 1024
  // rows and 5 << 20 gives 5120.
  const std::uint32_t width = 1024;
  const std::uint32_t height = image_bytes / width;
  TIFF* tif = TIFFOpen(scratch.c_str(), "w");
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // One strip spans the whole image, so the single write to strip 0 below stores all the pixels.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tif, TIFFTAG_MAKE, "Canon");
  TIFFSetField(tif, TIFFTAG_MODEL, "Canon EOS R5");
  TIFFSetField(tif, TIFFTAG_DATETIME, "2024:06:02 10:00:00");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 0x11);
  TIFFWriteEncodedStrip(tif, 0, pixels.data(), static_cast<tmsize_t>(pixels.size()));
  // Closing writes the directory, which therefore lands behind the strip already in the file.
  TIFFClose(tif);

  Bytes bytes = testing::read_bytes(scratch);
  if (bytes.size() < 8 || bytes[0] != 'I') return {};
  // The header keeps the offset of IFD0 in bytes 4 to 7. Putting them together lowest byte first
  // is right only for a file that starts with 'I', which the check above makes sure of.
  const std::uint32_t ifd0 = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  // A directory is a 2-byte entry count, 12 bytes per entry and then the 4-byte next offset. With
  // 11 entries at offset 1000, that next offset would sit at 1000 + 2 + 132 = 1134.
  const std::size_t next = ifd0 + 2 + 12 * static_cast<std::size_t>(bytes[ifd0] | bytes[ifd0 + 1] << 8);
  const Bytes far = le(0xFFFFFFF0, 4);
  std::copy(far.begin(), far.end(), bytes.begin() + static_cast<std::ptrdiff_t>(next));
  return bytes;
}

// An MP4 with a movie header of this version and creation time (seconds since 1904).
Bytes movie(std::uint8_t version, std::uint64_t created, bool large_mdat = false) {
  // Version 1 stores the creation time, modification time and duration in 8 bytes each, version 0
  // in 4. The time scale, here 1000 units a second, takes 4 bytes in both.
  const int width = version == 1 ? 8 : 4;
  const Bytes mvhd = full_box(
      "mvhd", version, concat({be(created, width), be(created, width), be(1000, 4), be(0, width), Bytes(80, 0)}));
  // A size field of 1 says that the real size follows the type as 64 bits: 16 bytes of header and
  // 64 of data make 80. A reader that took the 1 for the size would lose its way to moov.
  const Bytes mdat = large_mdat ? concat({be(1, 4), text_bytes("mdat"), be(16 + 64, 8), Bytes(64, 0x5A)})
                                : box("mdat", Bytes(64, 0x5A));
  // The movie header sits behind mdat at the top level and behind udta inside moov, so a reader
  // has to get past other boxes at both levels.
  return concat({box("ftyp", text_bytes("isom\0\0\0\0isommp41"sv)), mdat,
                 box("moov", concat({box("udta", Bytes(8, 0)), mvhd, box("trak", Bytes(16, 0))}))});
}

// Offsets of the computer's zone from UTC in January and July 2024.
struct Zone {
  const char* tz;
  std::int64_t winter;
  std::int64_t summer;
};

// GoogleTest finds this overload by argument lookup and prints the zone's name for a parameter,
// not its raw bytes.
void PrintTo(const Zone& zone, std::ostream* out) { *out << zone.tz; }

// Photos and videos shared by all tests; each test sets the modification times it relies on.
class Capture : public ::testing::TestWithParam<Zone> {
 protected:
  // Runs once for both zones. The files are written first while their exiftool edits are
  // collected, and the edits then run as one batch.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    using testing::exiftool_edit;
    const Bytes jpeg = testing::tiny_jpeg();
    struct Photo {
      const char* name;
      std::vector<std::string> tags;
    };
    // The original date is 1 June and the fallback date 2 June, so the answer shows which one was
    // used. A date of blanks and a second of 60 make the original unreadable. Tags in IFD1
    // describe the thumbnail, not the photo itself.
    const std::vector<Photo> photos = {
        {"dated.jpg",
         {"-DateTimeOriginal=2024:06:01 14:03:22", "-ModifyDate=2024:06:02 10:00:00", "-Make=Canon",
          "-Model=Canon EOS R5"}},
        {"blank_original.jpg",
         {"-DateTimeOriginal=    :  :     :  :  ", "-ModifyDate=2024:06:02 10:00:00", "-Make=SONY", "-Model=ILCE-7M4"}},
        {"broken_original.jpg", {"-DateTimeOriginal=2024:06:01 14:03:60", "-CreateDate=2024:06:02 10:00:00"}},
        {"nikon.jpg", {"-DateTimeOriginal=2024:06:01 14:03:22", "-Make=NIKON CORPORATION", "-Model=NIKON Z 6_2"}},
        {"blank_model.jpg", {"-DateTimeOriginal=2024:06:01 14:03:22", "-Make=OLYMPUS IMAGING CORP.", "-Model=   "}},
        {"thumbnail_only.jpg",
         {"-IFD1:Make=Canon", "-IFD1:Model=Canon EOS R5", "-IFD1:ModifyDate=2024:06:02 10:00:00"}},
        {"camera_only.jpg", {"-Make=Canon", "-Model=Canon EOS R5"}},
        // Everything a compact camera writes around its date and camera: GPS and Interoperability
        // directories, long values, a thumbnail.
        {"compact.jpg",
         {"-DateTimeOriginal=2024:06:01 14:03:22", "-ModifyDate=2024:06:02 10:00:00", "-Make=Canon",
          "-Model=Canon PowerShot S5 IS", "-GPSLatitude=51.5", "-GPSLatitudeRef=N", "-InteropIndex=R98",
          "-Software=Firmware Version 1.01", "-ThumbnailImage<=" + (*dir_ / "thumbnail.jpg").string()}},
    };
    // compact.jpg takes its thumbnail from this file, so it has to exist before the batch runs.
    testing::write_bytes(*dir_ / "thumbnail.jpg", jpeg);
    std::vector<std::vector<std::string>> commands;
    for (const Photo& p : photos) {
      testing::write_bytes(*dir_ / p.name, jpeg);
      commands.push_back(exiftool_edit(*dir_ / p.name, p.tags));
    }
    testing::write_bytes(*dir_ / "dated.png", testing::tiny_png());
    commands.push_back(exiftool_edit(*dir_ / "dated.png", {"-DateTimeOriginal=2024:06:01 14:03:22"}));
    // These two are bare EXIF blocks, one with a camera and no date, the other with a date and no
    // camera. The test of embedded TIFF headers puts both into one file.
    commands.push_back(testing::exiftool_block(*dir_ / "camera.exif", {"-Make=Canon", "-Model=Canon EOS R5"}));
    commands.push_back(testing::exiftool_block(*dir_ / "original.exif", {"-DateTimeOriginal=2024:06:01 14:03:22"}));
    ASSERT_TRUE(testing::run_exiftool(dir_->path(), commands));
  }
  // The directory is held by a static pointer, so without the reset it would live until the
  // program ends.
  static void TearDownTestSuite() { dir_.reset(); }

  // The zone object lives from SetUp to TearDown, so the zone is chosen anew from the parameter of
  // each test.
  void SetUp() override { zone_ = std::make_unique<testing::ScopedTimeZone>(GetParam().tz); }
  void TearDown() override { zone_.reset(); }

  static std::filesystem::path at(const char* name) { return *dir_ / name; }

  // The answer for a file without a usable time of its own: its modification time, set to
  // July 2024, read on this computer's clock.
  CaptureInfo modified_in_july(const std::filesystem::path& path) {
    // Call this after the last write to the file, because a write changes the modification time,
    // and before read_capture_info. Callers keep the result in a variable first, since the
    // arguments of EXPECT_EQ have no fixed order of evaluation. In Berlin the answer is 1719835200
    // + 7200 = 1719842400.
    set_mtime(path, kJuly2024);
    return CaptureInfo{kJuly2024 + GetParam().summer, CaptureSource::Modified, std::nullopt};
  }

  // Shared by the whole suite, unlike scratch_, which is new for each test. Files that a test
  // writes for itself belong in scratch_.
  static inline std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::ScopedTimeZone> zone_;
  testing::TempDir scratch_;
};

// Berlin has different offsets in winter and summer, so code that applies one fixed offset fails
// there. In UTC the values stay unshifted.
INSTANTIATE_TEST_SUITE_P(Zones, Capture, ::testing::Values(Zone{"UTC", 0, 0}, Zone{"Europe/Berlin", 3600, 7200}),
                         [](const auto& info) {
                           // GoogleTest allows letters, digits and underscores in these names,
                           // which rules out the slash of Europe/Berlin.
                           return info.param.tz[0] == 'U' ? std::string("Utc") : std::string("Berlin");
                         });

// The expected number is the same in both zones: 14:03:22 on the camera stays 14:03:22, with no
// 7200 seconds added in Berlin.
TEST_P(Capture, ExifDateIsTheCamerasClockInEveryZone) {
  const CaptureInfo dated = exif_info(kJune1At140322, "Canon EOS R5");
  EXPECT_EQ(read_capture_info(at("dated.jpg"), FileKind::Jpeg), dated);
  EXPECT_EQ(read_capture_info(at("dated.jpg"), FileKind::Raw), dated);
  EXPECT_EQ(read_capture_info(at("dated.jpg"), FileKind::Unsupported), dated);
  // Kinds that never read EXIF get the modification time.
  for (const auto kind : {std::optional(FileKind::Image), std::optional(FileKind::Video), std::optional<FileKind>()}) {
    const CaptureInfo expected = modified_in_july(at("dated.jpg"));
    EXPECT_EQ(read_capture_info(at("dated.jpg"), kind), expected);
  }
  // The PNG holds a readable original date, yet the image kind yields the modification time.
  const CaptureInfo png_expected = modified_in_july(at("dated.png"));
  EXPECT_EQ(read_capture_info(at("dated.png"), FileKind::Image), png_expected);
}

TEST_P(Capture, DatesAndCamerasOfThePrimaryImage) {
  struct Case {
    const char* name;
    std::optional<CaptureInfo> info;  // none: the modification time
  };
  // Where the original date is unusable, the modify date or the create date steps in. SONY and
  // ILCE-7M4 are joined into one camera name, while NIKON Z 6_2 already begins with the maker and
  // stands alone. A blank model leaves just the make. Tags of the thumbnail alone count for
  // nothing.
  const Case cases[] = {
      {"blank_original.jpg", exif_info(kJune2At100000, "SONY ILCE-7M4")},
      {"broken_original.jpg", exif_info(kJune2At100000, std::nullopt)},
      {"nikon.jpg", exif_info(kJune1At140322, "NIKON Z 6_2")},
      {"blank_model.jpg", exif_info(kJune1At140322, "OLYMPUS IMAGING CORP.")},
      {"thumbnail_only.jpg", std::nullopt},
      {"camera_only.jpg", std::nullopt},  // a camera never comes without an EXIF time
  };
  for (const Case& c : cases) {
    const CaptureInfo expected = c.info ? *c.info : modified_in_july(at(c.name));
    EXPECT_EQ(read_capture_info(at(c.name), FileKind::Jpeg), expected) << c.name;
  }
}

// A damaged entry anywhere in a JPEG's EXIF block, as cameras and editors write them, costs
// that entry alone: the date and the camera in the intact ones are read, as exiftool and exiv2
// read them. A date that cannot be read stays unread.
TEST_P(Capture, AFlawInTheExifBlockCostsOnlyTheDamagedEntry) {
  constexpr std::uint16_t kAscii = 2, kLong = 4, kSLong = 9;
  using Block = testing::JpegExifBlock;
  struct Case {
    const char* name;
    std::function<bool(Block&)> damage;
    std::optional<CaptureInfo> info;  // none: the modification time
  };
  const CaptureInfo original = exif_info(kJune1At140322, "Canon PowerShot S5 IS");
  // 0x8825 is the GPS pointer, 0xA005 the Interoperability pointer, 0x0131 Software, 0x9003
  // DateTimeOriginal and 0x0132 ModifyDate. With 0x9003 damaged the answer moves from 1 June to 2
  // June and keeps the camera. With both dates damaged the camera is dropped too, as it needs an
  // EXIF time beside it.
  const Case cases[] = {
      {"GPS pointer stored as a signed long", [](Block& b) { return b.set_entry(0x8825, kLong, kSLong); }, original},
      {"thumbnail directory past the block", [](Block& b) { return b.set_next_directory(b.size() + 64); }, original},
      {"Interoperability pointer past the block",
       [](Block& b) { return b.set_entry(0xA005, kLong, kLong, b.size() + 64); }, original},
      {"a value past the block", [](Block& b) { return b.set_entry(0x0131, kAscii, kAscii, b.size() + 64); },
       original},
      {"DateTimeOriginal past the block", [](Block& b) { return b.set_entry(0x9003, kAscii, kAscii, b.size() + 64); },
       exif_info(kJune2At100000, "Canon PowerShot S5 IS")},
      {"every date past the block",
       [](Block& b) {
         return b.set_entry(0x9003, kAscii, kAscii, b.size() + 64) && b.set_entry(0x0132, kAscii, kAscii, b.size());
       },
       std::nullopt},
  };
  const Bytes compact = testing::read_bytes(at("compact.jpg"));
  for (const Case& c : cases) {
    // The block edits this vector in place, so a fresh copy keeps the damage of one case out of
    // the next.
    Bytes bytes = compact;
    Block block(bytes);
    // An edit that did not take would leave a sound file, and the cases that expect the original
    // answer would then pass without testing anything.
    ASSERT_TRUE(c.damage(block)) << c.name;
    const auto path = scratch_ / "IMG_0001.JPG";
    testing::write_bytes(path, bytes);
    const CaptureInfo expected = c.info ? *c.info : modified_in_july(path);
    EXPECT_EQ(read_capture_info(path, FileKind::Jpeg), expected) << c.name;
  }
}

TEST_P(Capture, TiffStructuredRawIsReadAgainUpToFourMebibytes) {
  struct Case {
    const char* name;
    std::uint32_t image_bytes;
    bool dated;
  };
  // 1 << 20 puts the directory behind 1 MiB of pixels, past 512 KiB but within 4 MiB. 5 << 20 puts
  // it behind 5 MiB, out of reach, so the modification time is the answer.
  const Case cases[] = {
      {"beyond 512 KiB", 1 << 20, true},
      {"beyond 4 MiB", 5 << 20, false},
  };
  for (const Case& c : cases) {
    const Bytes raw = raw_with_late_directory(scratch_ / "scratch.tif", c.image_bytes);
    const Bytes date = text_bytes("2024:06:02 10:00:00");
    // If the builder gave up and returned no bytes, the search returns the end and the check below
    // stops the test.
    const auto date_at = std::search(raw.begin(), raw.end(), date.begin(), date.end());
    ASSERT_NE(date_at, raw.end()) << c.name;
    ASSERT_GT(date_at - raw.begin(), c.image_bytes) << c.name;  // the directory lies after the image data
    const auto path = scratch_ / "IMG_0001.DNG";
    testing::write_bytes(path, raw);
    const CaptureInfo expected = c.dated ? exif_info(kJune2At100000, "Canon EOS R5") : modified_in_july(path);
    EXPECT_EQ(read_capture_info(path, FileKind::Raw), expected) << c.name;
  }
}

TEST_P(Capture, RawWithEmbeddedTiffHeadersGathersCameraAndDate) {
  // 300 filler bytes separate the two blocks. The camera is in the first and the date in the
  // second, so a search that stopped at the first header would find no date.
  const Bytes cr3_like =
      concat({box("ftyp", text_bytes("crx \0\0\0\0crx isom"sv)), box("moov", Bytes(200, 0)),
              testing::read_bytes(at("camera.exif")), Bytes(300, 0x42), testing::read_bytes(at("original.exif"))});
  const auto path = scratch_ / "IMG_0001.CR3";
  testing::write_bytes(path, cr3_like);
  EXPECT_EQ(read_capture_info(path, FileKind::Raw), exif_info(kJune1At140322, "Canon EOS R5"));
  // Only RAW files are searched for headers.
  const CaptureInfo expected = modified_in_july(path);
  EXPECT_EQ(read_capture_info(path, FileKind::Unsupported), expected);
}

TEST_P(Capture, MovieHeaderCreationTimeInThisZone) {
  struct Case {
    const char* name;
    const char* file;
    Bytes bytes;
    std::optional<std::int64_t> utc;  // none: the modification time
    std::optional<FileKind> kind = FileKind::Video;
  };
  // 1704067200 + 2082844800 = 3786912000, which still fits the 32 bits of a version 0 header.
  const std::uint64_t new_year = kNewYear2024 + kMovieEpoch;
  // The header box cut down to its version and flags, its old time still in the bytes after it.
  Bytes short_mvhd = movie(0, new_year);
  const Bytes type = text_bytes("mvhd");
  const auto mvhd_at = std::search(short_mvhd.begin(), short_mvhd.end(), type.begin(), type.end());
  ASSERT_NE(mvhd_at, short_mvhd.end());
  const Bytes twelve = be(12, 4);
  // The 4-byte size of a box stands just before its type. 12 covers size, type, version and flags,
  // so the box now ends right before the creation time.
  std::copy(twelve.begin(), twelve.end(), mvhd_at - 4);
  // 2713996800 - 2082844800 = 631152000 is the first second of 1990: it is refused, and the next
  // one is accepted. Without a kind the .INSV clip is still read as a video, whereas the image
  // kind keeps an .MP4 from being read as one.
  const Case cases[] = {
      {"version 0", "C0001.MP4", movie(0, new_year), kNewYear2024},
      {"version 1", "C0002.MOV", movie(1, new_year), kNewYear2024},
      {"after a 64-bit mdat", "C0003.MP4", movie(0, new_year, true), kNewYear2024},
      {"a clip without a kind", "VID_0001.INSV", movie(0, new_year), kNewYear2024, std::nullopt},
      {"just after 1990", "C0004.MP4", movie(0, 2713996801), 2713996801 - static_cast<std::int64_t>(kMovieEpoch)},
      {"zero", "C0005.MP4", movie(0, 0), std::nullopt},
      {"1990 exactly", "C0006.MP4", movie(0, 2713996800), std::nullopt},
      {"version 1 with the top bit set", "C0007.MP4", movie(1, new_year | (1ull << 63)), std::nullopt},
      {"header too short for the time", "C0008.MP4", short_mvhd, std::nullopt},
      {"no moov box", "MVI_0001.AVI", concat({text_bytes("RIFF"), le(4, 4), text_bytes("AVI ")}), std::nullopt},
      {"a video name of kind image", "C0009.MP4", movie(0, new_year), std::nullopt, FileKind::Image},
  };
  for (const Case& c : cases) {
    const auto path = scratch_ / c.file;
    testing::write_bytes(path, c.bytes);
    // The July time is set for the cases with a movie time too, so a header that was missed
    // answers July and not the expected date.
    CaptureInfo expected = modified_in_july(path);
    if (c.utc) {
      // January 2024 and January 1990 both fall in winter time.
      expected = CaptureInfo{*c.utc + GetParam().winter, CaptureSource::Video, std::nullopt};
    }
    EXPECT_EQ(read_capture_info(path, c.kind), expected) << c.name;
  }
}

TEST_P(Capture, ModificationTimeIsFlooredToTheSecond) {
  const auto path = scratch_ / "notes.txt";
  testing::write_bytes(path, text_bytes("not a photo"));
  // One nanosecond short of the next second must not round up.
  set_mtime(path, kJuly2024, 999999999);
  EXPECT_EQ(read_capture_info(path, std::nullopt),
            (CaptureInfo{kJuly2024 + GetParam().summer, CaptureSource::Modified, std::nullopt}));
  // Seconds of -2 plus half a second make -1.5. Flooring gives -2, while cutting the fraction off
  // towards zero would give -1.
  set_mtime(path, -2, 500000000);  // 1.5 seconds before 1970
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (st.st_mtim.tv_sec != -2) GTEST_SKIP() << "this file system keeps no times before 1970";
  // Zone holds offsets for 2024 alone, so utc_to_wall_clock supplies the one for the end of 1969.
  EXPECT_EQ(read_capture_info(path, std::nullopt),
            (CaptureInfo{utc_to_wall_clock(-2), CaptureSource::Modified, std::nullopt}));
}

TEST_P(Capture, UtcMovesIntoTheZoneInForceAtThatInstant) {
  EXPECT_EQ(utc_to_wall_clock(kNewYear2024), kNewYear2024 + GetParam().winter);
  EXPECT_EQ(utc_to_wall_clock(kJuly2024), kJuly2024 + GetParam().summer);
  // A time that cannot be converted comes back unchanged. Adding Berlin's offset to INT64_MAX
  // would overflow.
  EXPECT_EQ(utc_to_wall_clock(INT64_MAX), INT64_MAX);  // no calendar date so far out
  EXPECT_EQ(utc_to_wall_clock(INT64_MIN), INT64_MIN);
}

TEST(CaptureFiles, AVanishedFileHasTimeZero) {
  const testing::TempDir dir;
  // The 0 is expected as it stands, not shifted by the offset of the computer's zone.
  const CaptureInfo none{0, CaptureSource::Modified, std::nullopt};
  for (const char* name : {"IMG_0001.JPG", "IMG_0001.CR3", "C0001.MP4", "notes.txt"}) {
    const auto path = dir / name;
    // The kind is derived from the name, so the names of a JPEG, a RAW, a video and a text file
    // are tried, with none of them on disk.
    EXPECT_EQ(read_capture_info(path, file_kind_for_path(path.native())), none) << name;
  }
}

TEST(CaptureFiles, AFifoWithAPhotoNameIsNotRead) {
  const testing::TempDir dir;
  const auto path = dir / "IMG_0001.JPG";
  // Name and kind both claim a JPEG, and opening a FIFO for reading normally waits for a writer.
  // The file's own type has to be looked at first; its modification time still serves as the
  // answer.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  set_mtime(path, kJuly2024);
  const CaptureInfo info = read_capture_info(path, FileKind::Jpeg);  // would block on open or read
  EXPECT_EQ(info, (CaptureInfo{utc_to_wall_clock(kJuly2024), CaptureSource::Modified, std::nullopt}));
}

TEST(CaptureSourceText, RoundTripIsExact) {
  for (const auto source : {CaptureSource::Exif, CaptureSource::Video, CaptureSource::Modified}) {
    EXPECT_EQ(capture_source_from_text(to_text(source)), source);
  }
  EXPECT_EQ(to_text(CaptureSource::Video), "video");
  // Matching is case-sensitive, and an unknown text gives nullopt, not a default source.
  EXPECT_EQ(capture_source_from_text("Exif"), std::nullopt);
  EXPECT_EQ(capture_source_from_text("other"), std::nullopt);
}

// Sample images named after the orientation stored in them, tagged once and then just read by the
// tests. none.jpg carries EXIF with a make but no orientation, which is not the same as having no
// EXIF. eight.exif is a bare block with no image around it.
class Orientation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    const Bytes jpeg = testing::tiny_jpeg();
    for (const char* name : {"six.jpg", "three_hundred.jpg", "none.jpg"}) testing::write_bytes(*dir_ / name, jpeg);
    testing::write_bytes(*dir_ / "five.png", testing::tiny_png());
    testing::write_bytes(*dir_ / "seven.webp", testing::tiny_webp());
    ASSERT_TRUE(
        testing::run_exiftool(dir_->path(), {testing::exiftool_edit(*dir_ / "six.jpg", {"-Orientation=6"}),
                                             testing::exiftool_edit(*dir_ / "three_hundred.jpg", {"-Orientation=300"}),
                                             testing::exiftool_edit(*dir_ / "none.jpg", {"-Make=Canon"}),
                                             testing::exiftool_edit(*dir_ / "five.png", {"-Orientation=5"}),
                                             testing::exiftool_edit(*dir_ / "seven.webp", {"-Orientation=7"}),
                                             testing::exiftool_block(*dir_ / "eight.exif", {"-Orientation=8"})}));
  }
  static void TearDownTestSuite() { dir_.reset(); }
  static Bytes file(const char* name) { return testing::read_bytes(*dir_ / name); }

  static inline std::unique_ptr<testing::TempDir> dir_;
};

TEST_F(Orientation, FromTheContainerElseFromATiffHeaderNearTheStart) {
  const Bytes eight = file("eight.exif");
  // A block whose orientation, tag 274, is the short 300, too large for the 8-bit answer. The
  // search has to pass over it and go on to the next header.
  const Bytes unusable = testing::tiff_block({{274, 3, 1, 300}});
  Bytes six_thumbnail_gone = file("six.jpg");
  testing::JpegExifBlock block(six_thumbnail_gone);
  // The orientation lies in the primary directory, so a broken link to the thumbnail directory
  // must not cost it.
  ASSERT_TRUE(block.set_next_directory(block.size() + 64));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint8_t> orientation;
  };
  // Bytes in no known container are searched for a TIFF header. The one behind 262144 zero bytes
  // starts right at the 256 KiB limit and is not found, and one that lost its last 30 bytes gives
  // no orientation.
  const Case cases[] = {
      {"JPEG", file("six.jpg"), 6},
      {"JPEG whose thumbnail directory lies past its block", six_thumbnail_gone, 6},
      {"PNG", file("five.png"), 5},
      {"WebP", file("seven.webp"), 7},
      {"TIFF", eight, 8},
      {"JPEG stored as 300", file("three_hundred.jpg"), std::nullopt},
      // The container's EXIF has the last word even when it lacks the field.
      {"JPEG without one, a header with one later", concat({file("none.jpg"), eight}), std::nullopt},
      {"no container, a header with one", concat({text_bytes("raw file header"), eight}), 8},
      {"no container, an unusable header first", concat({text_bytes("raw"), unusable, eight}), 8},
      {"no container, the header beyond 256 KiB", concat({Bytes(256 * 1024, 0), eight}), std::nullopt},
      {"the header cut short", concat({text_bytes("raw"), Bytes(eight.begin(), eight.end() - 30)}), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exif_orientation(c.bytes), c.orientation) << c.name;
}

TEST(OrientationTypes, OnlyUnsignedIntegersBelow256OfThePrimaryImage) {
  constexpr std::uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kSShort = 8;
  struct Case {
    const char* name;
    Bytes block;
    std::optional<std::uint8_t> orientation;
  };
  const std::uint32_t ifd1 = testing::tiff_tail_offset(1);
  // A directory built by hand: a count of 1, one 12-byte entry with orientation 6 as a short, and
  // a next offset of 0. It goes behind a block whose primary directory has a single entry, a make,
  // so the 6 belongs to the thumbnail.
  const Bytes thumbnail_ifd = concat({le(1, 2), le(274, 2), le(kShort, 2), le(1, 4), le(6, 4), le(0, 4)});
  // 255 passes although EXIF orientations run from 1 to 8, because type and size are checked here,
  // not meaning. 256 would turn into 0 in a std::uint8_t. An entry with a count of 0 holds no
  // value, even with a fitting type.
  const Case cases[] = {
      {"short", testing::tiff_block({{274, kShort, 1, 6}}), 6},
      {"byte", testing::tiff_block({{274, kByte, 1, 6}}), 6},
      {"long", testing::tiff_block({{274, kLong, 1, 8}}), 8},
      {"long 255", testing::tiff_block({{274, kLong, 1, 255}}), 255},
      {"long 256", testing::tiff_block({{274, kLong, 1, 256}}), std::nullopt},
      {"signed short", testing::tiff_block({{274, kSShort, 1, 6}}), std::nullopt},
      {"text", testing::tiff_block({{274, kAscii, 2, '6'}}), std::nullopt},
      {"no value", testing::tiff_block({{274, kShort, 0, 0}}), std::nullopt},
      {"thumbnail only", testing::tiff_block({{271, kAscii, 1, 0}}, ifd1, thumbnail_ifd), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(exif_orientation(c.block), c.orientation) << c.name;
}

}  // namespace
}  // namespace tarnwick
