/*
 * Checks how single arguments and a whole command line are quoted for Windows, where a program
 * receives one string and splits it itself.
 */
#include "base/os/command_line.h"

#include <gtest/gtest.h>

namespace et {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* Arg;
    const char* Quoted;
  };
  for (const Case& c : {
           Case{"plain", "plain"},
           Case{"", "\"\""},
           Case{"with space", "\"with space\""},
           Case{"tab\there", "\"tab\there\""},
           Case{"quote\"inside", "\"quote\\\"inside\""},
           // Backslashes are doubled only before a quote, the closing one included.
           Case{"C:\\Games\\", "C:\\Games\\"},
           Case{"C:\\My Games\\", "\"C:\\My Games\\\\\""},
           Case{"back\\\\\"slash", "\"back\\\\\\\\\\\"slash\""},
       }) {
    // For two backslashes and a quote the result has five backslashes: two doubled to four, plus
    // one that escapes the quote.
    EXPECT_EQ(QuoteWindowsArgument(c.Arg), c.Quoted) << c.Arg;
  }
  EXPECT_EQ(WindowsCommandLine("C:/Program Files/game.exe", {"-a", "b c"}), "\"C:/Program Files/game.exe\" -a \"b c\"");
}

}  // namespace
}  // namespace et
