/*
 * Checks progress_line(done, total, seconds, columns) from the outside, by the text it returns.
 * Every moment at every width stays shorter than the terminal and contains its counter. Below 40
 * columns the line is the counter alone. From 40 columns on it starts with a bar of '#' then '.',
 * 10 to 40 wide, filled in proportion to done/total. Exact strings pin down when the words, the
 * rate and the time left are kept or left out, and the percentage used when even the counter does
 * not fit.
 */
#include "programs/quenx/progress_bar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One point in a run, with the "done/total" text expected somewhere in its line.
struct Moment {
    int done, total;
    double seconds;
    const char* counter;
};

// From the start (no rate yet) to the end, with long counts and a long time left.
const Moment MOMENTS[] = {
    {0, 1000, 0.0, "0/1000"},
    {513, 1000, 2.0, "513/1000"},
    {1000, 1000, 4.0, "1000/1000"},
    {3, 1000000, 900.0, "3/1000000"},
    {999999, 1000000, 36000.0, "999999/1000000"},
};

// At 20 and 39 columns every line must be the bare counter; at 40 and above it must carry a bar.
TEST(ProgressLine, FitsTheTerminalAndDropsTheBarWhenNarrow) {
    const struct {
        int columns;
        bool bar;
    } widths[] = {{20, false}, {39, false}, {40, true}, {80, true}, {200, true}};
    for (const auto& w : widths) {
        for (const Moment& m : MOMENTS) {
            const std::string line = progress_line(m.done, m.total, m.seconds, w.columns);
            const std::string where = std::to_string(w.columns) + " columns, " + m.counter;
            // Never the last column: a line that reaches it wraps and scrolls.
            EXPECT_LT(static_cast<int>(line.size()), w.columns) << where << ": " << line;
            // The counter survives at every width; here even "999999/1000000", 14 characters, fits
            // in 20 columns.
            EXPECT_NE(line.find(m.counter), std::string::npos) << where << ": " << line;
            if (!w.bar) {
                EXPECT_EQ(line, m.counter) << where;
                continue;
            }
            // The bar is the text between the leading '[' and the first ']', so substr(1, close -
            // 1) takes exactly the characters inside.
            ASSERT_EQ(line[0], '[') << where << ": " << line;
            const std::size_t close = line.find(']');
            ASSERT_NE(close, std::string::npos) << where;
            const std::string bar = line.substr(1, close - 1);
            // The filled part is the run of leading '#'; if nothing else follows, the whole bar is
            // filled.
            const auto filled = static_cast<long long>(bar.find_first_not_of('#') == std::string::npos
                                                           ? bar.size()
                                                           : bar.find_first_not_of('#'));
            const auto width = static_cast<long long>(bar.size());
            // After the '#' run only '.' may follow: no third character and no '#' after a '.'.
            EXPECT_EQ(bar.find_first_not_of('.', static_cast<std::size_t>(filled)), std::string::npos)
                << where << ": " << line;
            // The bar keeps between 10 and 40 cells, whatever the width of the terminal.
            EXPECT_GE(width, 10) << where;
            EXPECT_LE(width, 40) << where;
            // The filled share is done / total of the bar, rounded down.
            EXPECT_EQ(filled, width * m.done / m.total) << where << ": " << line;
        }
    }
}

TEST(ProgressLine, ShowsRateAndTimeLeftWhereThereIsRoom) {
    // 513 in 2 seconds is 256.5 per second, shown as 257/s; the 487 left at that rate take about
    // 1.9 s, shown as 0:02.
    EXPECT_EQ(progress_line(513, 1000, 2.0, 80),
              "[##################...................] 513/1000 permutations, 257/s, 0:02 left");
    // At 0 seconds there is no rate yet, so the rate and the time left are both left out.
    EXPECT_EQ(progress_line(0, 1000, 0.0, 80),
              "[........................................] 0/1000 permutations");
    // 200 columns: the bar stops at its widest.
    EXPECT_EQ(progress_line(500, 1000, 10.0, 200),
              "[####################....................] 500/1000 permutations, 50/s, 0:10 left");
    // 40 columns: the words give way before the bar does, then the rate.
    EXPECT_EQ(progress_line(513, 1000, 2.0, 40), "[#####.....] 513/1000, 257/s, 0:02 left");
    // Here the rate, 513 / 0.5 = 1026/s, is left out while the time left stays; the bar widens to
    // 17 cells, 17 * 513 / 1000 = 8 of them filled.
    EXPECT_EQ(progress_line(513, 1000, 0.5, 40), "[########.........] 513/1000, 0:00 left");
    // 48700 left at 2.565 per second take 18986 s, written as hours:minutes:seconds, 5:16:26; the
    // rate is left out.
    EXPECT_EQ(progress_line(51300, 100000, 20000.0, 40), "[#####.....] 51300/100000, 5:16:26 left");
    // At 20 columns the bar, the rate and the time go, and only the counter stays.
    EXPECT_EQ(progress_line(513, 1000, 2.0, 20), "513/1000");
}

// Below the counter's width the line falls back to a whole percentage, and to nothing when even
// that would reach the last column.
TEST(ProgressLine, APercentageWhereEvenTheCounterDoesNotFit) {
    // 999999 of 1000000 is 99.9999 %, shown as 99%: the counter's 14 characters do not fit in 12
    // columns.
    EXPECT_EQ(progress_line(999999, 1000000, 1.0, 12), "99%");
    // "50%" would take all 3 columns, so the line is empty.
    EXPECT_EQ(progress_line(5, 10, 1.0, 3), "");
}

}  // namespace
