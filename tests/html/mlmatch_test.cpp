// The matcher: answers, partial answers, overlaps, extraction, shape errors, long pages.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "log.h"
#include "log_capture.h"
#include "mlex.h"
#include "toolkit_files.h"
#include "toolkit_stack.h"

namespace {

// The inbox row pattern: a number cell, then a size cell whose text may sit inside <b>.
const char* const kRowExp = "<^tr$><^td$>^[0-9]+$<^/td$><^td$>[]{^b$}KB<^/>";
const char* const kRowGet = "<O><O>X<O><O>[]{O}X<O>";

using answers_t = std::vector<std::vector<std::optional<std::string>>>;

// Matches and reads kept texts 0..width-1 of every answer; frees the result.
answers_t run(std::string page, std::string exp, std::string get, int width) {
  const std::string page_before = page, exp_before = exp, get_before = get;
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  EXPECT_EQ(page_before, page);  // temporary NULs are all put back
  EXPECT_EQ(exp_before, exp);
  EXPECT_EQ(get_before, get);
  answers_t out;
  for (int y = 0; y < list_len(res); ++y) {
    out.emplace_back();
    for (int x = 0; x < width; ++x)
      out.back().push_back(mlmatch_get_result(x, y, res, page.data()));
  }
  mlmatch_free_results(res);
  return out;
}

}  // namespace

TEST(Mlmatch, WorkedExampleGivesTwoAnswers) {
  log_capture log(2);
  testing::internal::CaptureStdout();
  const answers_t got =
      run("<tr><td>7</td><td><b>3 KB</b></td></tr><tr><td>8</td><td>5 KB</td></tr>", kRowExp,
          kRowGet, 3);
  const std::string printed = testing::internal::GetCapturedStdout();
  const answers_t want = {{"7", "3 KB", std::nullopt}, {"8", "5 KB", std::nullopt}};
  EXPECT_EQ(want, got);
  // Asking past the kept texts logs every answer's kept texts by their page offsets, one
  // debug line each time, and never the page's text; nothing goes to standard output.
  EXPECT_EQ("", printed);
  const std::string written = log.text();
  const std::string line =
      "): results: 2 answers, kept texts at offsets {8-9,21-25},{47-48,57-61}\n";
  const auto first = written.find(line);
  EXPECT_NE(std::string::npos, first) << written;
  EXPECT_NE(std::string::npos, written.find(line, first + 1)) << written;
  EXPECT_EQ(std::string::npos, written.find("3 KB")) << written;
  EXPECT_EQ(std::string::npos, written.find("'")) << written;
}

// A page with the web session id in its kept texts: the results line shows offsets only and
// stays within one log line however many answers there are.
TEST(Mlmatch, ResultsLineHoldsNoPageTextAndIsOneLine) {
  std::string page;
  for (int i = 0; i < 500; ++i)
    page += "<tr><td>" + std::to_string(i) + "</td><td>1 KB SECRETSID</td></tr>";
  std::string exp = kRowExp, get = kRowGet;
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  ASSERT_EQ(500, list_len(res));
  log_capture log(2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(std::nullopt, mlmatch_get_result(2, 0, res, page.data()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  mlmatch_free_results(res);
  const std::string written = log.text();
  EXPECT_EQ(std::string::npos, written.find("SECRETSID")) << written;
  const auto at = written.find("results: 500 answers, kept texts at offsets {8-9,18-32},");
  ASSERT_NE(std::string::npos, at) << written;
  const auto end = written.find('\n', at);
  ASSERT_NE(std::string::npos, end);
  EXPECT_EQ(" ...", written.substr(end - 4, 4));
  EXPECT_EQ(std::string::npos, written.find('\n', end + 1)) << written;
  EXPECT_LT(end - at, 999u);
}

TEST(Mlmatch, RowsAtTheEdges) {
  static const struct {
    const char* name;
    const char* page;
    answers_t answers;
  } cases[] = {
      // The page ends inside the second cell: both dust items took tokens, the count of ten
      // equals the concrete count, so it is a partial answer with one kept text.
      {"cut off", "<tr><td>7</td><td><b>3 KB", {{"7", std::nullopt}}},
      // "<>" leaves two texts in a row: the optional text takes the empty one, ^b$ is skipped.
      {"empty tag", "<tr><td>9</td><td><>5 KB</td></tr>", {{"9", "5 KB"}}},
      {"no tag", "9 and 5 KB", {}},
      {"no match", "<table><tr><td>x</td></tr></table>", {}},
      {"size without KB", "<tr><td>9</td><td>5 MB</td></tr>", {}},
      {"upper case", "<TR><TD>42</TD><TD><B>1 kb</B></TD></TR>", {{"42", "1 kb"}}},
      {"rows in a table",
       "<table><tr><td>1</td><td>2 KB</td></tr><tr><td>x</td></tr>"
       "<tr><td>3</td><td><b>4 KB</b></td></tr></table>",
       {{"1", "2 KB"}, {"3", "4 KB"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answers, run(c.page, kRowExp, kRowGet, 2));
  }
}

TEST(Mlmatch, NoAnswerIsANullResult) {
  std::string page = "<p>nothing here</p>", exp = kRowExp, get = kRowGet;
  EXPECT_EQ(nullptr, mlmatch(page.data(), exp.data(), get.data()));
  std::string bare = "plain text";
  EXPECT_EQ(nullptr, mlmatch(bare.data(), exp.data(), get.data()));
}

TEST(Mlmatch, AnswersOverlap) {
  // From the first and the third token; from the fifth the page ends with a count of 2 < 4.
  const answers_t want = {{"b1", "b2"}, {"b2", "b3"}};
  EXPECT_EQ(want, run("<b1><b2><b3>", "<b><b>", "<X><X>", 2));
}

TEST(Mlmatch, AnswerWithoutKeptTextsStillCounts) {
  std::string page = "<a><a>", exp = "<a>", get = "<O>";
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  EXPECT_EQ(2, list_len(res));
  log_capture log(2);
  EXPECT_EQ(std::nullopt, mlmatch_get_result(0, 0, res, page.data()));
  EXPECT_NE(std::string::npos, log.text().find("results: 2 answers, kept texts at offsets {},{}\n"))
      << log.text();
  mlmatch_free_results(res);
}

TEST(Mlmatch, DustItemsTakeTokensFirstAndBacktrackDepthFirst) {
  static const struct {
    const char* page;
    const char* exp;
    const char* get;
    answers_t answers;
  } cases[] = {
      // The optional tag is tried first, then skipped when the rest fails.
      {"<a><b><c>", "<a>{b}<c>", "<O>{X}<X>", {{"b", "c"}}},
      {"<a><c>", "<a>[]{b}<c>", "<O>[]{X}<X>", {{"c", std::nullopt}}},
      // Two optional tags, each after an optional text: both taken, one taken, none taken;
      // the last needs six choice points taken back across both pairs.
      {"<a><x><y><c>", "<a>[]{x}[]{y}<c>", "<O>[]{X}[]{X}<X>", {{"x", "y", "c"}}},
      {"<a><y><c>", "<a>[]{x}[]{y}<c>", "<O>[]{X}[]{X}<X>", {{"y", "c", std::nullopt}}},
      {"<a><c>", "<a>[]{x}[]{y}<c>", "<O>[]{X}[]{X}<X>", {{"c", std::nullopt, std::nullopt}}},
      // Without an optional text before it, a skipped tag leaves two texts to find in a row.
      {"<a><y><c>", "<a>{x}{y}<c>", "<O>{X}{X}<X>", {}},
      // The first path that completes wins: the greedy {.} takes <c>, then <c> takes <c2>.
      {"<a><c><c2>", "<a>{.}<c>", "<O>{X}<X>", {{"c", "c2", std::nullopt}}},
      // An optional text item takes a text token only when its expression matches.
      {"<a>hi<b>", "<a>[hi]<b>", "<O>[X]<X>", {{"hi", "b"}}},
      {"<a>ho<b>", "<a>[hi]<b>", "<O>[X]<X>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " ~ " + c.exp);
    EXPECT_EQ(c.answers, run(c.page, c.exp, c.get,
                             static_cast<int>(c.answers.empty() ? 1 : c.answers[0].size())));
  }
}

TEST(MlmatchDeathTest, ShapeErrorsAreFatalBeforeAnySearch) {
  static const struct {
    const char* get;
    const char* debug;
    const char* fatal;
  } cases[] = {
      {"<O><O>X<O><O>[]{O}X<><O>", "Internal: len(exp)=12 != len(get)=13",  // one item more
       "list_len(g) != list_len(r)\n"},
      {"<O><O>X<O><O>[]{O}X", "Internal: len(exp)=12 != len(get)=10",
       "list_len(g) != list_len(r)\n"},
      {"<O><O>X<O>{O}[]{O}X<O>", "Internal: min_len(exp)=10 != min_len(get)=9",
       "exp_min_len(g) != exp_min_len(r)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.get);
    toolkit_tempdir dir;
    const std::string log = dir.path() + "/log.txt";
    // The page would log a regular-expression error at the first comparison: the shape check
    // must come first, so nothing of the kind is written.
    std::string page = "<tr><td>7</td></tr>", exp = "<(><^td$>^[0-9]+$<^/td$><^td$>[]{^b$}KB<^/>",
                get = c.get;
    EXPECT_DEATH(
        {
          log_init(log, 0);
          verbose_output = 2;
          mlmatch(page.data(), exp.data(), get.data());
        },
        "");
    const std::string written = toolkit_read_file(log);
    EXPECT_NE(std::string::npos, written.find(c.debug)) << written;
    EXPECT_NE(std::string::npos, written.find(std::string("ABORT(mlmatch,")));
    EXPECT_EQ(written.size() - std::strlen(c.fatal), written.rfind(c.fatal)) << written;
    EXPECT_EQ(std::string::npos, written.find("compiling regexp")) << written;
  }
}

TEST(Mlmatch, ManyOptionalItemsWarnButStillMatch) {
  toolkit_tempdir dir;
  const std::string log = dir.path() + "/log.txt";
  log_init(log, 0);
  verbose_output = 2;
  const answers_t got = run("<a><x><y><z><b>", "<a>[]{x}[]{y}[]{z}<b>", "<O>[]{X}[]{X}[]{X}<O>", 3);
  verbose_output = 0;
  log_end();
  EXPECT_EQ((answers_t{{"x", "y", "z"}}), got);
  const std::string written = toolkit_read_file(log);
  const auto warn = written.find("Internal: ambiguous match, too many optional tags\n");
  EXPECT_NE(std::string::npos, warn) << written;
  EXPECT_NE(std::string::npos,
            written.find("Internal: concrete tags are 4, while optionals are 6\n", warn))
      << written;
}

TEST(Mlmatch, WrongPositionsAreLogged) {
  toolkit_tempdir dir;
  const std::string log = dir.path() + "/log.txt";
  std::string page = "<a>", exp = "<a>", get = "<X>";
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  log_init(log, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(std::nullopt, mlmatch_get_result(0, 1, res, page.data()));
  EXPECT_EQ(std::nullopt, mlmatch_get_result(-1, 0, res, page.data()));
  EXPECT_EQ("a", mlmatch_get_result(0, 0, res, page.data()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  log_end();
  mlmatch_free_results(res);
  const std::string written = toolkit_read_file(log);
  // At verbosity 0 only the error lines: answer 1 is missing, then kept text 0 of nothing,
  // then kept text -1 of answer 0.
  std::size_t errors = 0;
  for (auto at = written.find("Internal: wrong position\n"); at != std::string::npos;
       at = written.find("Internal: wrong position\n", at + 1))
    ++errors;
  EXPECT_EQ(3u, errors) << written;
  EXPECT_EQ(std::string::npos, written.find("asking")) << written;
  EXPECT_EQ(std::string::npos, written.find("results:")) << written;
}

// Each thread matches its own copies of the texts; all see the same answers.
TEST(Mlmatch, ConcurrentCallsOnOwnCopies) {
  std::string page;
  for (int i = 0; i < 200; ++i)
    page += "<tr><td>" + std::to_string(i) + "</td><td>" + (i % 2 ? "<b>" : "") + "1 KB" +
            (i % 2 ? "</b>" : "") + "</td></tr>";
  std::vector<int> counts(6, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::string p = page, e = kRowExp, g = kRowGet;
      list_t* res = mlmatch(p.data(), e.data(), g.data());
      counts[t] =
          list_len(res) == 200 && mlmatch_get_result(0, 199, res, p.data()) == "199" ? 200 : -1;
      mlmatch_free_results(res);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(6, 200), counts);
}

// A whole page of 50,000 rows is one token list: tokenizing, matching and freeing it must
// not need stack depth that grows with it. Run on a 1 MiB stack to make sure.
TEST(Mlmatch, FiftyThousandRowsOnASmallStack) {
  static int answers;
  static std::string first, last;
  ASSERT_TRUE(toolkit_on_small_stack([] {
    std::string page = "<html><table>";
    for (int i = 0; i < 50000; ++i)
      page += "<tr><td>" + std::to_string(i) + "</td><td>" + (i % 3 ? "" : "<b>") +
              std::to_string(i % 97) + " KB" + (i % 3 ? "" : "</b>") + "</td></tr>\n";
    page += "</table></html>";
    std::string exp = kRowExp, get = kRowGet;
    list_t* res = mlmatch(page.data(), exp.data(), get.data());
    answers = list_len(res);
    first = mlmatch_get_result(0, 0, res, page.data()).value_or("?") + "/" +
            mlmatch_get_result(1, 0, res, page.data()).value_or("?");
    last = mlmatch_get_result(0, 49999, res, page.data()).value_or("?") + "/" +
           mlmatch_get_result(1, 49999, res, page.data()).value_or("?");
    mlmatch_free_results(res);
  }));
  EXPECT_EQ(50000, answers);
  EXPECT_EQ("0/0 KB", first);
  EXPECT_EQ("49999/44 KB", last);
}

// An item whose pattern does not compile never matches and is reported at every comparison
// that reaches it (two here: the tag after each text token), as the search finds it.
TEST(Mlmatch, BadItemIsReportedAtEveryComparison) {
  log_capture log(2);
  EXPECT_EQ(answers_t{}, run("<a>x<a>", "<(>", "<X>", 1));
  const std::string written = log.text();
  const std::string line = "ERROR: Internal compiling regexp (, ";
  std::size_t lines = 0;
  for (auto at = written.find(line); at != std::string::npos; at = written.find(line, at + 1))
    ++lines;
  EXPECT_EQ(2u, lines) << written;
}

TEST(Mlmatch, WalkingTheAnswersGivesWhatThePositionsGive) {
  std::string page;
  for (int i = 0; i < 50; ++i)
    page += "<tr><td>" + std::to_string(i) + "</td><td>" + std::to_string(i % 7) + " KB</td></tr>";
  std::string exp = kRowExp, get = kRowGet;
  list_t* res = mlmatch(page.data(), exp.data(), get.data());
  ASSERT_EQ(50, list_len(res));
  int y = 0;
  for (const list_t* a = res; a != nullptr; a = a->next, ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(mlmatch_get_result(x, y, res, page.data()),
                mlmatch_answer_result(x, a, page.data()))
          << x << "," << y;
  EXPECT_EQ(std::nullopt, mlmatch_answer_result(0, nullptr, page.data()));
  EXPECT_EQ(std::nullopt, mlmatch_answer_result(-1, res, page.data()));
  mlmatch_free_results(res);
}

TEST(Mlmatch, TheDeadlineCutsALongPageShort) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<tr><td>" + std::to_string(i) + "</td><td>1 KB</td></tr>";
  std::string exp = kRowExp, get = kRowGet;
  bool cut = true;
  list_t* res = mlmatch(page.data(), exp.data(), get.data(), &cut);  // no deadline set
  EXPECT_FALSE(cut);
  EXPECT_EQ(2000, list_len(res));
  mlmatch_free_results(res);
  {
    deadline_scope late(deadline_after(0));
    res = mlmatch(page.data(), exp.data(), get.data(), &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(nullptr, res);
    // Without cut_short the caller asked for the whole page, deadline or not.
    res = mlmatch(page.data(), exp.data(), get.data());
    EXPECT_EQ(2000, list_len(res));
    mlmatch_free_results(res);
  }
}

// The array form gives the list form's answers and kept texts, and works on texts it may not
// write into (string literals lie in read-only memory: one temporary NUL would crash it).
TEST(MlmatchRows, GivesTheListsAnswersWithoutWritingItsTexts) {
  static const struct {
    const char* page;
    const char* exp;
    const char* get;
  } cases[] = {
      {"<tr><td>7</td><td><b>3 KB</b></td></tr><tr><td>8</td><td>5 KB</td></tr>", kRowExp,
       kRowGet},
      {"<tr><td>7</td><td><b>3 KB", kRowExp, kRowGet},
      {"<a><x><y><c>", "<a>[]{x}[]{y}<c>", "<O>[]{X}[]{X}<X>"},
      {"<a><c>", "<a>[]{x}[]{y}<c>", "<O>[]{X}[]{X}<X>"},
      {"<a><c><c2>", "<a>{.}<c>", "<O>{X}<X>"},
      {"<a><a>", "<a>", "<O>"},
      {"<b1><b2><b3>", "<b><b>", "<X><X>"},
      {"<p>nothing here</p>", kRowExp, kRowGet},
      {"<a>x<a>", "<(>", "<X>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " ~ " + c.exp);
    const mlmatch_rows_t rows = mlmatch_rows(c.page, c.exp, c.get);
    const answers_t listed = run(c.page, c.exp, c.get, 4);
    ASSERT_EQ(listed.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
      for (std::size_t x = 0; x < 4; ++x) {
        const std::optional<std::string_view> kept = rows.kept(k, x, c.page);
        EXPECT_EQ(listed[k][x], kept ? std::optional<std::string>(*kept) : std::nullopt)
            << k << "," << x;
      }
    EXPECT_EQ(std::nullopt, rows.kept(rows.size(), 0, c.page));
  }
}
