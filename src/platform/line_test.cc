// Reading the line after a failure: what it takes, and that an interrupt ends it at any point.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace platform {
namespace {

using namespace std::chrono_literals;

// A pipe, as a console's standard input is when the launcher is started by another program.
struct pipeIn {
  std::FILE* in = nullptr;
  int writeFd = -1;
  pipeIn() {
    int fds[2];
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
    in = ::_fdopen(fds[0], "rb");
#else
    EXPECT_EQ(::pipe(fds), 0);
    in = ::fdopen(fds[0], "rb");
#endif
    writeFd = fds[1];
  }
  ~pipeIn() {
    closeWriter();
    std::fclose(in);
  }
  pipeIn(const pipeIn&) = delete;
  pipeIn& operator=(const pipeIn&) = delete;
  void write(const std::string& text) const {
#ifdef _WIN32
    ASSERT_EQ(::_write(writeFd, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
#else
    ASSERT_EQ(::write(writeFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
#endif
  }
  void closeWriter() {
    if (writeFd < 0) return;
#ifdef _WIN32
    ::_close(writeFd);
#else
    ::close(writeFd);
#endif
    writeFd = -1;
  }
  std::string rest() const {
    std::string out;
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) out.push_back(static_cast<char>(c));
    return out;
  }
};

// Up to and including the line feed, or to the end of the input; what follows stays unread.
TEST(DiscardLineTest, TakesOneLineAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::string left;
  };
  const Case cases[] = {
      {"\nnext\n", "next\n"},
      {"typed words\nnext", "next"},
      {std::string(10000, 'x') + "\nnext", "next"},
      {"no line end", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    pipeIn p;
    // Larger than a pipe holds at once: written beside the reader.
    std::jthread writer([&] {
      p.write(c.input);
      p.closeWriter();
    });
    const base::Context ctx;
    EXPECT_TRUE(DiscardLine(p.in, ctx)) << c.input.substr(0, 20);
    writer.join();
    EXPECT_EQ(p.rest(), c.left) << c.input.substr(0, 20);
  }
}

// However far the player got with a line (nothing typed, half a line), an interrupt ends the
// wait at once with kErrCancelled, and nothing past what was read is taken.
TEST(DiscardLineTest, AnInterruptEndsTheWaitMidLine) {
  for (const std::string typed : {"", "half a li"}) {
    pipeIn p;
    p.write(typed);
    const base::Context ctx;
    std::jthread interrupter([&] {
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    Status s = DiscardLine(p.in, ctx);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), base::kErrCancelled)) << s.error().message;
    interrupter.join();
    p.write("ne\nafter");
    p.closeWriter();
    EXPECT_EQ(p.rest(), "ne\nafter");
  }

  // Cancelled before: nothing is read.
  pipeIn p;
  p.write("line\n");
  p.closeWriter();
  const base::Context ctx;
  ctx.Cancel();
  Status s = DiscardLine(p.in, ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kErrCancelled));
  EXPECT_EQ(p.rest(), "line\n");
}

}  // namespace
}  // namespace platform
