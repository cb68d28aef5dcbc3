// kiv_demo run as a subprocess: its whole standard output, standard error and
// exit status, for the command line, the reading of both files, the output
// format, and the results against a brute-force search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kivtest.h"

namespace {

using kivtest::RunResult;

const char* const kUsage =
    "Usage:\n\n"
    "  kiv_demo [-d dim] [-max m] [-nn k] [-e eps] [-df data] [-qf query]\n\n"
    "  where:\n"
    "    dim      dimension of the space (default = 2)\n"
    "    m        maximum number of data points (default = 1000)\n"
    "    k        number of nearest neighbors per query (default 1)\n"
    "    eps      the error bound (default = 0.0)\n"
    "    data     name of file containing data points\n"
    "    query    name of file containing query points\n\n"
    " Results are sent to the standard output.\n"
    "\n"
    " To run this demo use:\n"
    "    kiv_demo -df data.pts -qf query.pts\n";

// Five points in assorted white space and notations, then an incomplete sixth.
const char* const kData5 = "0 0\n1e2\t0\n\n0  2\n3\t4 -1.5\n2.5\n7\n";
const char* const kEcho5 = "Data Points:\n(0, 0)\n(100, 0)\n(0, 2)\n(3, 4)\n(-1.5, 2.5)\n";
// A query equal to point 0, and one written with an exponent.
const char* const kQuery2 = "0 0\n1e2 1.5";

const char* const kHead = "\tNN:\tIndex\tDistance\n";

std::string dir; // scratch directory, the programs' working directory

std::string put(const std::string& name, const std::string& text) {
    kivtest::writeFile(dir + "/" + name, text);
    return name;
}

RunResult demo(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_DEMO_PATH);
    return kivtest::run(args, dir);
}

void expectRun(const RunResult& r, const std::string& out, const std::string& err, int status) {
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += " '" + a + "'";
    return s;
}

class Demo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = kivtest::scratchDir("demo");
        put("data.pts", kData5);
        put("query.pts", kQuery2);
        put("empty.pts", "");
    }
};

TEST_F(Demo, NoArgumentsWritesUsageAndSucceeds) { expectRun(demo({}), "", kUsage, 0); }

TEST_F(Demo, FatalCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"-x", "1"}, "Unrecognized option.\n"},
        {{"-D", "2", "-df", "data.pts", "-qf", "query.pts"}, "Unrecognized option.\n"},
        {{"-df", "data.pts", "-qf", "query.pts", "-dfx", "a"}, "Unrecognized option.\n"},
        {{"-df", "data.pts", "-qf", "query.pts", "-zz"}, "Unrecognized option.\n"},
        {{"-df", "missing.pts", "-qf", "query.pts"}, "Cannot open data file\n"},
        {{"-df", "data.pts", "-qf", "missing.pts"}, "Cannot open query file\n"},
        // Options are taken in order: the bad file is found before the bad option.
        {{"-df", "missing.pts", "-x", "1"}, "Cannot open data file\n"},
        {{"-df", "data.pts", "-df", "data.pts", "-qf", "query.pts"}, "Cannot open data file\n"},
        {{"-df", "data.pts", "-qf", "query.pts", "-qf", "query.pts"}, "Cannot open query file\n"},
        {{"-df", "data.pts"}, "-df and -qf options must be specified\n"},
        {{"-qf", "query.pts"}, "-df and -qf options must be specified\n"},
        {{"-nn", "2"}, "-df and -qf options must be specified\n"},
        {{"-d", "0"}, "-df and -qf options must be specified\n"},
        // An option in the last place has no value; nothing past argv is read.
        {{"-d"}, "Missing value for option -d\n"},
        {{"-df"}, "Missing value for option -df\n"},
        {{"-df", "data.pts", "-qf", "query.pts", "-nn"}, "Missing value for option -nn\n"},
        {{"-df", "data.pts", "-qf", "query.pts", "-e"}, "Missing value for option -e\n"},
        {{"-df", "data.pts", "-qf"}, "Missing value for option -qf\n"},
        {{"-d", "0", "-df", "data.pts", "-qf", "query.pts"}, "Dimension must be at least 1\n"},
        {{"-d", "-3", "-df", "data.pts", "-qf", "query.pts"}, "Dimension must be at least 1\n"},
        {{"-d", "two", "-df", "data.pts", "-qf", "query.pts"}, "Dimension must be at least 1\n"},
        {{"-d", "-99999999999", "-df", "data.pts", "-qf", "query.pts"},
         "Dimension must be at least 1\n"},
        {{"-d", "2", "-d", "0", "-df", "data.pts", "-qf", "query.pts"},
         "Dimension must be at least 1\n"},
        {{"-max", "-1", "-df", "data.pts", "-qf", "query.pts"},
         "Maximum number of points must not be negative\n"},
        {{"-nn", "-1", "-df", "data.pts", "-qf", "query.pts"},
         "Number of near neighbors must not be negative\n"},
        {{"-e", "nan", "-df", "data.pts", "-qf", "query.pts"},
         "Error bound must not be negative or NaN\n"},
        {{"-e", "-3", "-df", "data.pts", "-qf", "query.pts"},
         "Error bound must not be negative or NaN\n"},
        {{"-e", "-1e-300", "-df", "data.pts", "-qf", "query.pts"},
         "Error bound must not be negative or NaN\n"},
        {{"-e", "-inf", "-df", "data.pts", "-qf", "query.pts"},
         "Error bound must not be negative or NaN\n"},
        {{"-e", "0.5", "-e", "nan", "-df", "data.pts", "-qf", "query.pts"},
         "Error bound must not be negative or NaN\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        expectRun(demo(c.args), "", c.err, 1);
    }
}

TEST_F(Demo, ExactOutput) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string out;
    };
    // Results for the two queries of kQuery2 over the five points of kData5.
    const std::string q1 = "Query point: (0, 0)\n";
    const std::string q2 = "Query point: (100, 1.5)\n";
    const std::vector<Case> cases = {
        {"defaults",
         {"-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + "\t0\t0\t0\n" + q2 + kHead + "\t0\t1\t1.5\n"},
        {"three neighbours",
         {"-nn", "3", "-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + "\t0\t0\t0\n\t1\t2\t2\n\t2\t4\t2.91548\n" + q2 + kHead +
             "\t0\t1\t1.5\n\t1\t3\t97.0322\n\t2\t2\t100.001\n"},
        {"k equal to n",
         {"-nn", "5", "-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + "\t0\t0\t0\n\t1\t2\t2\n\t2\t4\t2.91548\n\t3\t3\t5\n\t4\t1\t100\n" +
             q2 + kHead + "\t0\t1\t1.5\n\t1\t3\t97.0322\n\t2\t2\t100.001\n\t3\t0\t100.011\n" +
             "\t4\t4\t101.505\n"},
        {"no neighbours",
         {"-nn", "0", "-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + q2 + kHead},
        {"max below the file",
         {"-max", "2", "-nn", "2", "-df", "data.pts", "-qf", "query.pts"},
         "Data Points:\n(0, 0)\n(100, 0)\n" + q1 + kHead + "\t0\t0\t0\n\t1\t1\t100\n" + q2 + kHead +
             "\t0\t1\t1.5\n\t1\t0\t100.011\n"},
        {"max zero",
         {"-max", "0", "-nn", "0", "-df", "data.pts", "-qf", "query.pts"},
         "Data Points:\n" + q1 + kHead + q2 + kHead},
        {"empty query file", {"-df", "data.pts", "-qf", "empty.pts"}, kEcho5},
        {"empty data file, no neighbours",
         {"-nn", "0", "-df", "empty.pts", "-qf", "query.pts"},
         "Data Points:\n" + q1 + kHead + q2 + kHead},
        // Conversions: white space, sign, digits up to the first non-digit;
        // the last value of an option wins.
        {"converted values",
         {"-nn", " +2xyz", "-max", "3.9", "-d", "0", "-d", "2", "-df", "data.pts", "-qf",
          "query.pts"},
         "Data Points:\n(0, 0)\n(100, 0)\n(0, 2)\n" + q1 + kHead + "\t0\t0\t0\n\t1\t2\t2\n" + q2 +
             kHead + "\t0\t1\t1.5\n\t1\t2\t100.001\n"},
        // Sizes far beyond the file cost nothing: storage follows the input.
        {"huge max",
         {"-max", "2000000000", "-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + "\t0\t0\t0\n" + q2 + kHead + "\t0\t1\t1.5\n"},
        {"max beyond int",
         {"-max", "99999999999", "-df", "data.pts", "-qf", "query.pts"},
         kEcho5 + q1 + kHead + "\t0\t0\t0\n" + q2 + kHead + "\t0\t1\t1.5\n"},
        {"huge dimension",
         {"-d", "1000000", "-max", "2000000000", "-df", "data.pts", "-qf", "query.pts"},
         "Data Points:\n"},
        {"huge k, no queries",
         {"-nn", "2000000000", "-df", "data.pts", "-qf", "empty.pts"},
         kEcho5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ":" + joined(c.args));
        expectRun(demo(c.args), c.out, "", 0);
    }
}

TEST_F(Demo, ReadingStopsAtTheFirstBadNumber) {
    // "1 abc": the partial point is dropped with the rest of the file.
    put("bad_data.pts", "0 0\n1 abc 3 3\n");
    // A number out of range fails extraction like a word does.
    put("bad_data2.pts", "0 0\n1 1e400\n3 3\n");
    put("bad_query.pts", "3 3\n1 x\n5 5\n");
    const std::string one = "Data Points:\n(0, 0)\n";
    expectRun(demo({"-df", "bad_data.pts", "-qf", "bad_query.pts"}),
              one + "Query point: (3, 3)\n" + kHead + "\t0\t0\t4.24264\n", "", 0);
    expectRun(demo({"-df", "bad_data2.pts", "-qf", "bad_query.pts"}),
              one + "Query point: (3, 3)\n" + kHead + "\t0\t0\t4.24264\n", "", 0);
}

// Two points at distance 1 from a query that lies on the root's cut: the
// high side is searched first, and the later of two equal distances goes
// behind, so the order follows the tree, not the point numbers.
TEST_F(Demo, TiesFollowTheOrderOfTheSearch) {
    put("tie_a.pts", "0 2");
    put("tie_b.pts", "2 0");
    put("tie_q.pts", "1");
    const std::string head = "Query point: (1)\n" + std::string(kHead);
    expectRun(demo({"-d", "1", "-nn", "2", "-df", "tie_a.pts", "-qf", "tie_q.pts"}),
              "Data Points:\n(0)\n(2)\n" + head + "\t0\t1\t1\n\t1\t0\t1\n", "", 0);
    expectRun(demo({"-d", "1", "-nn", "1", "-df", "tie_a.pts", "-qf", "tie_q.pts"}),
              "Data Points:\n(0)\n(2)\n" + head + "\t0\t1\t1\n", "", 0);
    expectRun(demo({"-d", "1", "-nn", "2", "-df", "tie_b.pts", "-qf", "tie_q.pts"}),
              "Data Points:\n(2)\n(0)\n" + head + "\t0\t0\t1\n\t1\t1\t1\n", "", 0);
}

// Points 0, 4.5 and 10 on a line: the root cuts at 5 with {10} above, the
// low cell [0, 5] cuts at 2.5. From 7.2 the exact search reaches 4.5 (2.7)
// through a cell at distance 2.2; with eps = 0.5 that cell is skipped, since
// 2.2^2 * 1.5^2 is not below 2.8^2, and 10 (2.8) is reported.
TEST_F(Demo, ErrorBound) {
    put("line.pts", "0 4.5 10");
    put("line_q.pts", "7.2");
    const std::string head =
        "Data Points:\n(0)\n(4.5)\n(10)\nQuery point: (7.2)\n" + std::string(kHead);
    const std::string exact = head + "\t0\t1\t2.7\n", approx = head + "\t0\t2\t2.8\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, exact},
        {{"-e", "0.5"}, approx},
        {{"-e", "5e-1"}, approx},
        {{"-e", "junk"}, exact},               // no conversion: eps stays 0
        {{"-e", "0.5", "-e", "junk"}, approx}, // ... or stays 0.5
        {{"-e", "-0"}, exact},                 // -0 is 0
        {{"-e", "inf"}, approx},               // any neighbour will do
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-d", "1", "-df", "line.pts", "-qf", "line_q.pts"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        SCOPED_TRACE(joined(args));
        expectRun(demo(args), c.second, "", 0);
    }
}

TEST_F(Demo, MoreNeighboursThanPointsFailsAtTheFirstQuery) {
    const std::string err =
        kivtest::kivErrorText("Requesting more near neighbors than data points");
    expectRun(demo({"-nn", "6", "-df", "data.pts", "-qf", "query.pts"}),
              kEcho5 + std::string("Query point: (0, 0)\n"), err, 1);
    expectRun(demo({"-df", "empty.pts", "-qf", "query.pts"}), "Data Points:\nQuery point: (0, 0)\n",
              err, 1);
    // On one stream the query line still comes before the message.
    RunResult r = kivtest::run(
        {"/bin/sh", "-c",
         std::string("exec '") + KIV_DEMO_PATH + "' -nn 6 -df data.pts -qf query.pts 2>&1"},
        dir);
    expectRun(r, kEcho5 + std::string("Query point: (0, 0)\n") + err, "", 1);
}

TEST_F(Demo, OutputThatCannotBeWrittenFails) {
    RunResult r = kivtest::run(
        {"/bin/sh", "-c",
         std::string("exec '") + KIV_DEMO_PATH + "' -df data.pts -qf query.pts >/dev/full"},
        dir);
    expectRun(r, "", "Cannot write to standard output\n", 1);
}

// Input larger than the memory the process may use: a clear message, not an
// abort. The address-space limit cannot work under the sanitizers, which
// reserve terabytes of shadow memory.
TEST_F(Demo, OutOfMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limit under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "address-space limit under AddressSanitizer";
#endif
#endif
    // Six million numbers, one point of a larger dimension: nothing is echoed
    // and the coordinates outgrow an 80 MB address space.
    std::string big;
    big.reserve(12000000);
    for (int i = 0; i < 6000000; i++) big += "1 ";
    put("big.pts", big);
    RunResult r = kivtest::run({"/bin/sh", "-c",
                                std::string("ulimit -v 80000 && exec '") + KIV_DEMO_PATH +
                                    "' -d 100000000 -df big.pts -qf query.pts"},
                               dir);
    std::remove((dir + "/big.pts").c_str());
    expectRun(r, "Data Points:\n", "Not enough memory\n", 1);
}

// ---------------------------------------------------------------------------
// Results against a brute-force search
// ---------------------------------------------------------------------------

std::string fmt(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

std::string pointText(const std::vector<double>& p) {
    std::string s = "(" + fmt(p[0]);
    for (std::size_t d = 1; d < p.size(); d++) s += ", " + fmt(p[d]);
    return s + ")\n";
}

double sqDist(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t d = 0; d < a.size(); d++) {
        double t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

// Checks a run over data and queries with k neighbours: the echo, every query
// line and heading, and that each result line names a distinct point whose
// true distance is printed and equals the brute-force i-th distance (the
// points of equal distances may come in any order).
void checkAgainstBruteForce(const RunResult& r, const std::vector<std::vector<double>>& data,
                            const std::vector<std::vector<double>>& queries, int k) {
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    std::istringstream out(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    ASSERT_EQ(line, "Data Points:");
    for (const auto& p : data) {
        ASSERT_TRUE(std::getline(out, line));
        ASSERT_EQ(line + "\n", pointText(p));
    }
    for (std::size_t qi = 0; qi < queries.size(); qi++) {
        SCOPED_TRACE("query " + std::to_string(qi));
        const auto& q = queries[qi];
        ASSERT_TRUE(std::getline(out, line));
        ASSERT_EQ(line + "\n", "Query point: " + pointText(q));
        ASSERT_TRUE(std::getline(out, line));
        ASSERT_EQ(line + "\n", kHead);
        std::vector<double> all;
        for (const auto& p : data) all.push_back(sqDist(p, q));
        std::sort(all.begin(), all.end());
        std::vector<int> seen;
        for (int i = 0; i < k; i++) {
            ASSERT_TRUE(std::getline(out, line));
            std::istringstream fields(line);
            std::string tab, rank, idx, dist;
            ASSERT_TRUE(std::getline(fields, tab, '\t') && tab.empty()) << line;
            ASSERT_TRUE(std::getline(fields, rank, '\t') && std::getline(fields, idx, '\t') &&
                        std::getline(fields, dist))
                << line;
            EXPECT_EQ(rank, std::to_string(i));
            const int j = std::stoi(idx);
            ASSERT_TRUE(j >= 0 && j < static_cast<int>(data.size())) << line;
            EXPECT_EQ(std::count(seen.begin(), seen.end(), j), 0) << line;
            seen.push_back(j);
            EXPECT_EQ(dist, fmt(std::sqrt(all[i]))) << line;
            EXPECT_EQ(dist, fmt(std::sqrt(sqDist(data[j], q)))) << line;
        }
    }
    EXPECT_FALSE(std::getline(out, line)) << "trailing: " << line;
}

std::string pointsFile(const std::vector<std::vector<double>>& pts) {
    std::ostringstream s;
    s << std::setprecision(std::numeric_limits<double>::max_digits10);
    for (const auto& p : pts) {
        for (std::size_t d = 0; d < p.size(); d++) s << (d ? " " : "") << p[d];
        s << "\n";
    }
    return s.str();
}

TEST_F(Demo, MatchesBruteForce) {
    const kivtest::Shape shapes[] = {kivtest::Shape::Uniform, kivtest::Shape::Clustered,
                                     kivtest::Shape::Duplicates, kivtest::Shape::Lattice};
    const int n = 300, m = 40, k = 4;
    std::uint64_t seed = 1000;
    for (int dim : {1, 2, 3}) {
        for (kivtest::Shape shape : shapes) {
            seed++;
            SCOPED_TRACE(std::string(kivtest::shapeName(shape)) + " dim " + std::to_string(dim) +
                         " seed " + std::to_string(seed));
            kivtest::Rng rng(seed);
            kivtest::Points dp(n, dim), qp(m, dim);
            kivtest::fill(dp, shape, rng);
            kivtest::fill(qp, shape, rng);
            std::vector<std::vector<double>> data(n), queries(m);
            for (int i = 0; i < n; i++) data[i].assign(dp[i], dp[i] + dim);
            for (int i = 0; i < m; i++) queries[i].assign(qp[i], qp[i] + dim);
            // Some queries are data points, so distance 0 is among the results.
            for (int i = 0; i < m; i += 5) queries[i] = data[rng.below(n)];
            put("bf_data.pts", pointsFile(data));
            put("bf_query.pts", pointsFile(queries));
            RunResult r = demo({"-d", std::to_string(dim), "-nn", std::to_string(k), "-df",
                                "bf_data.pts", "-qf", "bf_query.pts"});
            checkAgainstBruteForce(r, data, queries, k);
        }
    }
}

std::vector<std::vector<double>> readPoints(const std::string& path, int dim) {
    std::ifstream in(path);
    std::vector<std::vector<double>> pts;
    std::vector<double> p(dim);
    for (;;) {
        for (int d = 0; d < dim; d++)
            if (!(in >> p[d])) return pts;
        pts.push_back(p);
    }
}

// The sample the demo target runs, with its command line.
TEST_F(Demo, SampleData) {
    const std::string ex = std::string(KIV_SOURCE_DIR) + "/examples/";
    const auto data = readPoints(ex + "data.pts", 2);
    const auto queries = readPoints(ex + "query.pts", 2);
    ASSERT_EQ(data.size(), 200u);
    ASSERT_EQ(queries.size(), 5u);
    RunResult r = kivtest::run(
        {KIV_DEMO_PATH, "-nn", "3", "-df", "examples/data.pts", "-qf", "examples/query.pts"},
        KIV_SOURCE_DIR);
    checkAgainstBruteForce(r, data, queries, 3);
}

} // namespace
