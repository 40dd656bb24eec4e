/*
 * Pins down how launch trace text becomes a Trace: parse_trace is run over a table of texts,
 * trace_text is held to its exact wording, and read_trace is run on real files in a temporary
 * root. The file test builds on the parsing rules, since a read cut at the limit leaves an
 * unfinished last line that has to be dropped.
 */
#include "zav-launcher/launch/phase_trace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

// Arguments follow the field order of Trace; the four flags are all bool, so swapped ones still
// compile.
Trace make(bool init, bool create, bool login, bool destroy, std::uint64_t frames) {
  return Trace{init, create, login, destroy, frames};
}

TEST(PhaseTraceTest, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    Trace trace;
  };
  // A line counts only if a line feed ends it and every field parses. Any nonzero init is ok,
  // create-scene needs 0 or more, and login needs exactly 1. A counted line sets last_frames even
  // when its value is not ok: init 0 at frames=1, then create-scene -1 at frames=2, gives no flags
  // but 2 frames.
  const std::vector<Case> cases{
      {"empty", "", make(false, false, false, false, 0)},
      {"no line feed at all", "0 init 1 frames=5", make(false, false, false, false, 0)},
      {"full start", "0 init 1 frames=0\n0 create-scene 0 frames=1\n0 present-scene 1 frames=2\n",
       make(true, true, true, false, 2)},
      {"partial last line ignored", "0 init 1 frames=0\n0 present-scene 1 frames=2",
       make(true, false, false, false, 0)},
      {"carriage returns dropped", "0 init 1 frames=3\r\n", make(true, false, false, false, 3)},
      {"init 0 is not ok, create -1 is not ok", "0 init 0 frames=1\n0 create-scene -1 frames=2\n",
       make(false, false, false, false, 2)},
      {"signed values", "0 init -5 frames=+1\n0 create-scene +0 frames=2\n",
       make(true, true, false, false, 2)},
      {"present-scene other than 1", "0 present-scene 2 frames=4\n",
       make(false, false, false, false, 4)},
      {"destroy before login does not count", "0 destroy 0 frames=1\n0 present-scene 1 frames=2\n",
       make(false, false, true, false, 2)},
      {"destroy after login", "0 present-scene 1 frames=2\n0 destroy 0 frames=30\n",
       make(false, false, true, true, 30)},
      {"skipped lines keep last_frames",
       "0 init 1 frames=7\n0 init x frames=9\n0 init 1\n0 init 1 frames=9 extra\n"
       "0 init 1 frame=9\n0 init 1 frames=-9\n0 init + frames=9\n0 init 1 frames=\n"
       "0 init 1 frames=18446744073709551616\n0 init 9223372036854775808 frames=9\n",
       make(true, false, false, false, 7)},
      {"extreme values", "0 init -9223372036854775808 frames=18446744073709551615\n",
       make(true, false, false, false, UINT64_MAX)},
      {"whitespace runs and unicode spaces", "  t\t init \xe2\x80\x83 1   frames=4 \n",
       make(true, false, false, false, 4)},
      {"invalid UTF-8 in the free field", "\xff init 1 frames=6\n",
       make(true, false, false, false, 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_trace(c.text), c.trace) << c.name;
}

// The play tests expect this same wording inside a launch check's reason.
TEST(PhaseTraceTest, TextForm) {
  EXPECT_EQ(trace_text(make(true, true, false, false, 0)),
            "Trace { init_ok: true, create_ok: true, login: false, destroy_after_login: false, "
            "last_frames: 0 }");
}

TEST(PhaseTraceTest, ReadsTheFirstMebibyteOnlyAndAMissingFileAsEmpty) {
  zav_testkit::TempDir dir;
  const RootFs in = zav_testkit::open_root_or_fail(dir.path());
  EXPECT_EQ(read_trace(in, dir / "absent.log"), Trace{});
  const auto path = dir / "phases.log";
  {
    // The inner scope closes the stream, flushing it before the reads below.
    std::ofstream out(path, std::ios::binary);
    out << "0 init 1 frames=1\n";
    // With 18 bytes already written, the limit falls inside this run, so present-scene is never
    // read and login stays false.
    out << std::string(kTraceReadLimit, '#');
    out << "\n0 present-scene 1 frames=2\n";
  }
  EXPECT_EQ(read_trace(in, path), make(true, false, false, false, 1));
  EXPECT_EQ(read_trace_text(in, path).size(), kTraceReadLimit);
}

}  // namespace
}  // namespace zav_launcher
