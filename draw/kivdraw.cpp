// kivdraw: draws a tree saved as a dump file as a FIG 3.1 figure.
//
// The drawing is a two-dimensional view: data dimension dim_x runs to the
// right, dim_y upwards. In more than two dimensions it is a slice: every other
// dimension is fixed at its slice value, and only the cells that contain the
// slice point are drawn. The dump is drawn while it is read, record by record;
// no tree is built.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "kiv/kiv.h"

const int STRING_LEN = 500;
const int MAX_DIM = 1000;
const double DEF_SLICE_VAL = 0.0;
const char FIG_HEAD[] = "#FIG 3.1";
const char DUMP_SUFFIX[] = ".dmp";
const char FIG_SUFFIX[] = ".fig";

int dim_x = 0;
int dim_y = 1;
double u_per_in = 1200;
double in_size = 5;
double in_low_x = 1;
double in_low_y = 1;
double u_size = 6000;
double u_low_x = 1200;
double u_low_y = 1200;
int pt_size = 10;
double slice_val[MAX_DIM];
char file_name[STRING_LEN];
char infile_name[STRING_LEN];
char outfile_name[STRING_LEN];
char caption[STRING_LEN];
std::ifstream ifile;
std::ofstream ofile;
int dim = 0;
int n_pts = 0;
KIVpointArray pts = nullptr;
double scale = 0;
double offset_x = 0;
double offset_y = 0;

// Whether a points section was read: without one no leaf point can be drawn.
static bool pts_read = false;

void Error(const char* msg, KIVerr level) {
    if (level == KIVabort) {
        std::cerr << "kivdraw: ERROR------->" << msg << "<-------------ERROR\n";
        std::exit(1);
    }
    std::cerr << "kivdraw: WARNING----->" << msg << "<-------------WARNING\n";
}

static void Error(const std::string& msg, KIVerr level) { Error(msg.c_str(), level); }

void set_slice_val(double v) {
    for (int i = 0; i < MAX_DIM; i++) slice_val[i] = v;
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

static void usage() {
    std::cerr << "Syntax:\n"
                 "        kivdraw [-upi scale] [-x low_x] [-y low_y]\n"
                 "                [-sz size] [-dx dim_x] [-dy dim_y] [-sl dim value]*\n"
                 "                file\n"
                 "        \n"
                 "        where:\n"
                 "            -upi scale          fig units per inch (default = 1200)\n"
                 "            -x low_x            x and y offset of upper left corner (inches)\n"
                 "            -y low_y            ...(default = 1)\n"
                 "            -sz size            maximum side length of figure (in inches)\n"
                 "                                ...(default = 5)\n"
                 "            -dx dim_x           horizontal dimension (default = 0)\n"
                 "            -dy dim_y           vertical dimension (default = 1)\n"
                 "            -sv value           default slice value (default = 0)\n"
                 "            -sl dim value       each such pair defines the value along the\n"
                 "                                ...given dimension at which to slice.  This\n"
                 "                                ...may be supplied for each dimension except\n"
                 "                                ...dim_x and dim_y.\n"
                 "            -ps pointsize       size of points in fig units (def = 10)\n"
                 "            file                file (input=file.dmp, output=file.fig)\n";
}

// The conversions behave like "%lf", "%d" and "%i": leading whitespace is
// skipped and the longest valid prefix is taken. They answer false, leaving v
// alone, when the word does not begin with a number.
static bool convReal(const char* w, double& v) {
    char* end = nullptr;
    double r = std::strtod(w, &end);
    if (end == w) return false;
    v = r;
    return true;
}

// base 10 for "%d", base 0 (decimal, 0x hexadecimal, 0 octal) for "%i". A
// value beyond int is clamped, which keeps it out of every valid range.
static bool convInt(const char* w, int base, int& v) {
    char* end = nullptr;
    long r = std::strtol(w, &end, base);
    if (end == w) return false;
    if (r > INT_MAX) r = INT_MAX;
    if (r < INT_MIN) r = INT_MIN;
    v = static_cast<int>(r);
    return true;
}

void getArgs(int argc, char** argv) {
    set_slice_val(DEF_SLICE_VAL);
    if (argc < 2) {
        usage();
        std::exit(0);
    }

    // The caption holds the whole command line; refuse one that does not fit
    // rather than draw a cut-off caption.
    std::size_t line_len = std::strlen(argv[0]);
    for (int i = 1; i < argc; i++) line_len += 1 + std::strlen(argv[i]);
    if (line_len >= static_cast<std::size_t>(STRING_LEN))
        Error("Command line too long (at most 499 characters)", KIVabort);

    bool file_seen = false;
    for (int i = 1; i < argc; i++) {
        const char* w = argv[i];
        int n_args = 0;
        if (!std::strcmp(w, "-upi") || !std::strcmp(w, "-x") || !std::strcmp(w, "-y") ||
            !std::strcmp(w, "-sz") || !std::strcmp(w, "-dx") || !std::strcmp(w, "-dy") ||
            !std::strcmp(w, "-sv") || !std::strcmp(w, "-ps"))
            n_args = 1;
        else if (!std::strcmp(w, "-sl"))
            n_args = 2;
        if (i + n_args >= argc) {
            const char* what =
                n_args == 2 ? "Missing arguments for option " : "Missing argument for option ";
            Error(std::string(what) + w, KIVabort);
        }

        if (!std::strcmp(w, "-upi")) {
            convReal(argv[++i], u_per_in);
        } else if (!std::strcmp(w, "-x")) {
            convReal(argv[++i], in_low_x);
        } else if (!std::strcmp(w, "-y")) {
            convReal(argv[++i], in_low_y);
        } else if (!std::strcmp(w, "-sz")) {
            convReal(argv[++i], in_size);
        } else if (!std::strcmp(w, "-dx")) {
            convInt(argv[++i], 10, dim_x);
        } else if (!std::strcmp(w, "-dy")) {
            convInt(argv[++i], 10, dim_y);
        } else if (!std::strcmp(w, "-sv")) {
            double v = 0;
            if (!convReal(argv[++i], v)) Error("Slice value is not a number", KIVabort);
            set_slice_val(v);
        } else if (!std::strcmp(w, "-sl")) {
            int sd = 0;
            if (!convInt(argv[++i], 10, sd)) Error("Slice dimension is not a number", KIVabort);
            if (sd < 0 || sd > MAX_DIM - 1) Error("Slice dimension out of bounds", KIVabort);
            convReal(argv[++i], slice_val[sd]);
        } else if (!std::strcmp(w, "-ps")) {
            convInt(argv[++i], 0, pt_size);
        } else {
            // "%s": the first whitespace-delimited part of the word. A word
            // of whitespace only names nothing and changes nothing.
            const char* s = w;
            while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) s++;
            std::size_t len = 0;
            while (s[len] != '\0' && !std::isspace(static_cast<unsigned char>(s[len]))) len++;
            if (len == 0) continue;
            if (len > static_cast<std::size_t>(STRING_LEN - 1) - std::strlen(DUMP_SUFFIX))
                Error("File argument too long (at most 495 characters)", KIVabort);
            std::memcpy(file_name, s, len);
            file_name[len] = '\0';
            std::strcpy(infile_name, file_name);
            std::strcat(infile_name, DUMP_SUFFIX);
            std::strcpy(outfile_name, file_name);
            std::strcat(outfile_name, FIG_SUFFIX);
            file_seen = true;
        }
    }

    if (!file_seen) Error("File argument is required", KIVabort);
    ifile.open(infile_name);
    if (!ifile.is_open()) Error("Cannot open input file", KIVabort);
    ofile.open(outfile_name);
    if (!ofile.is_open()) Error("Cannot open output file", KIVabort);

    u_low_x = u_per_in * in_low_x;
    u_low_y = u_per_in * in_low_y;
    u_size = u_per_in * in_size;

    std::strcpy(caption, argv[0]);
    for (int i = 1; i < argc; i++) {
        std::strcat(caption, " ");
        std::strcat(caption, argv[i]);
    }
}

// ---------------------------------------------------------------------------
// FIG output
// ---------------------------------------------------------------------------

// Truncation toward zero. Values beyond int (a huge scale, far-off points)
// are clamped and NaN becomes 0, so every value written is defined.
static int figInt(double v) {
    if (v != v) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

static int mapX(double x) { return figInt(x * scale + offset_x); }
static int mapY(double y) { return figInt(offset_y - y * scale); }

void writeHeader() {
    ofile << FIG_HEAD << "\n"
          << "Portrait\n"
          << "Center\n"
          << "Inches\n"
          << figInt(u_per_in) << " 2\n";
}

void writePoint(KIVpoint p) {
    const long long x = mapX(p[dim_x]), y = mapY(p[dim_y]), r = pt_size;
    ofile << "1 3 0 1 -1 7 0 0 0 0.000 1 0.0000 " << x << " " << y << " " << r << " " << r << " "
          << x << " " << y << " " << x + r << " " << y + r << "\n";
}

void writeBox(const KIVorthRect& r) {
    const int x0 = mapX(r.lo[dim_x]), y0 = mapY(r.lo[dim_y]);
    const int x1 = mapX(r.hi[dim_x]), y1 = mapY(r.hi[dim_y]);
    ofile << "2 2 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 5\n"
          << "\t" << x0 << " " << y0 << " " << x1 << " " << y0 << " " << x1 << " " << y1 << " "
          << x0 << " " << y1 << " " << x0 << " " << y0 << "\n";
}

void writeLine(KIVpoint p, KIVpoint q) {
    ofile << "2 1 0 1 -1 7 0 0 -1 0.000 0 0 -1 0 0 2\n"
          << "\t" << mapX(p[dim_x]) << " " << mapY(p[dim_y]) << " " << mapX(q[dim_x]) << " "
          << mapY(q[dim_y]) << "\n";
}

void writeCaption(const KIVorthRect& r, const char* text) {
    if (text[0] == '\0') return;
    const int x = figInt(r.lo[dim_x] * scale + offset_x);
    const int y = figInt(offset_y - r.lo[dim_y] * scale + 0.5 * u_per_in);
    ofile << "4 0 -1 0 0 0 20 0.0000 4 255 2000 " << x << " " << y << " " << text << "\\001\n";
}

int overlap(const KIVorthRect& r) {
    for (int i = 0; i < dim; i++) {
        if (i == dim_x || i == dim_y) continue;
        if (r.lo[i] > slice_val[i] || slice_val[i] > r.hi[i]) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Reading the dump
// ---------------------------------------------------------------------------

// Every extraction is checked, so a dump that ends early or holds text where a
// number belongs stops with a message naming what was expected.
static void readFailed(const char* what) {
    const char* why = ifile.eof() ? "Dump file ends early: expecting "
                                  : "Illegal number in dump file: expecting ";
    Error(std::string(why) + what, KIVabort);
}

static int readInt(const char* what) {
    int v = 0;
    ifile >> v;
    if (ifile.fail()) readFailed(what);
    return v;
}

// As the library's reader does: a real beyond the range reads as the largest
// finite value of its sign (the extraction stores that value and fails), for
// at 15 digits the writer rounds the largest coordinates up past the range.
static double readReal(const char* what) {
    double v = 0;
    ifile >> v;
    if (ifile.fail()) {
        const double big = std::numeric_limits<double>::max();
        if (v != big && v != -big) readFailed(what);
        ifile.clear();
    }
    return v;
}

// Reads one word of at most STRING_LEN - 1 characters; false at the end of
// the file (buf is then empty). A longer word is outside the format.
static bool readWord(char (&buf)[STRING_LEN]) {
    buf[0] = '\0';
    ifile >> std::setw(STRING_LEN) >> buf;
    if (ifile.fail()) return false;
    const int c = ifile.peek();
    if (c != std::char_traits<char>::eof() && !std::isspace(c))
        Error("Word longer than 499 characters in dump file", KIVabort);
    return true;
}

static void readWord(char (&buf)[STRING_LEN], const char* what) {
    if (!readWord(buf)) Error(std::string("Dump file ends early: expecting ") + what, KIVabort);
}

// A node whose subtrees are being read. A split narrows the cell in place and
// keeps the bounds to put back; a shrinking node cuts the cell down to its
// inner box in place and logs every coordinate it changed, so the outer child
// gets the cell back. Memory thus grows with the records read, not with the
// dimension, and nesting of any depth is read without recursion.
struct Pending {
    bool split;
    bool second;   // the first subtree is done, the second is being read
    int cd;        // split: cutting dimension
    double cv;     // split: cutting value
    double old_lo; // split: the cell's bounds along cd
    double old_hi;
    std::size_t mark; // shrink: start of its entries in the change log
};

struct Change {
    int cd;
    double lo;
    double hi;
};

void recReadTree(KIVorthRect& cell) {
    std::vector<Pending> stack;
    std::vector<Change> changes;
    char word[STRING_LEN];

    for (;;) {
        // Read one record; a split or shrink record leaves a pending node and
        // goes on with its first child.
        readWord(word, "a node record");
        if (!std::strcmp(word, "leaf")) {
            const int k = readInt("the point count of a leaf");
            if (k < 0) Error("Negative point count in leaf record", KIVabort);
            const bool draw = dim == 2 || overlap(cell) == 1;
            if (draw && k > 0 && !pts_read)
                Error("Leaf points to draw, but the dump has no points section", KIVabort);
            for (int i = 0; i < k; i++) {
                const int j = readInt("a point index of a leaf");
                if (!draw) continue;
                if (j < 0 || j >= n_pts) Error("Leaf point index is out of range", KIVabort);
                writePoint(pts[j]);
            }
        } else if (!std::strcmp(word, "split")) {
            Pending p{};
            p.split = true;
            p.cd = readInt("the cutting dimension of a split");
            if (p.cd < 0 || p.cd >= dim)
                Error("Cutting dimension of split is out of range", KIVabort);
            p.cv = readReal("the cutting value of a split");
            const double lbnd = readReal("the low bound of a split");
            const double hbnd = readReal("the high bound of a split");
            if (!(cell.lo[p.cd] == lbnd) || !(cell.hi[p.cd] == hbnd))
                Error("Bounding box coordinates are fishy", KIVwarn);
            p.old_lo = cell.lo[p.cd];
            p.old_hi = cell.hi[p.cd];
            cell.hi[p.cd] = p.cv;
            stack.push_back(p);
            continue;
        } else if (!std::strcmp(word, "shrink")) {
            Pending p{};
            p.split = false;
            p.mark = changes.size();
            const int m = readInt("the half-space count of a shrink");
            if (m < 0) Error("Negative half-space count in shrink record", KIVabort);
            for (int i = 0; i < m; i++) {
                const int cd = readInt("the cutting dimension of a half-space");
                if (cd < 0 || cd >= dim)
                    Error("Cutting dimension of half-space is out of range", KIVabort);
                const double cv = readReal("the cutting value of a half-space");
                const int sd = readInt("the side of a half-space");
                changes.push_back(Change{cd, cell.lo[cd], cell.hi[cd]});
                KIVorthHalfSpace hs(cd, cv, sd);
                hs.project(cell.lo);
                hs.project(cell.hi);
            }
            if (dim == 2 || overlap(cell) == 1) writeBox(cell);
            stack.push_back(p);
            continue;
        } else {
            Error("Illegal node type in dump file", KIVabort);
        }

        // A subtree is complete: finish the pending nodes whose second
        // subtree it was, and start the next second subtree.
        for (;;) {
            if (stack.empty()) return;
            Pending& p = stack.back();
            if (p.second) {
                if (p.split) cell.lo[p.cd] = p.old_lo;
                stack.pop_back();
                continue;
            }
            p.second = true;
            if (p.split) {
                // The cell is now flat along cd: the piece of the cutting
                // plane inside the node's cell.
                cell.lo[p.cd] = p.cv;
                if ((dim == 2 || overlap(cell) == 1) && (p.cd == dim_x || p.cd == dim_y))
                    writeLine(cell.lo, cell.hi);
                cell.hi[p.cd] = p.old_hi;
            } else {
                while (changes.size() > p.mark) {
                    const Change& c = changes.back();
                    cell.lo[c.cd] = c.lo;
                    cell.hi[c.cd] = c.hi;
                    changes.pop_back();
                }
            }
            break;
        }
    }
}

void readTree(KIVorthRect& bnd_box) {
    writeHeader();
    writeBox(bnd_box);
    writeCaption(bnd_box, caption);
    recReadTree(bnd_box);
}

void readKIV() {
    char word[STRING_LEN];
    char line[STRING_LEN];

    if (!readWord(word) || std::strcmp(word, "#KIV") != 0)
        Error("Incorrect header for dump file", KIVabort);
    ifile.getline(line, STRING_LEN); // the version, not looked at
    if (ifile.fail() && !ifile.eof())
        Error("Header line longer than 499 characters in dump file", KIVabort);

    int pts_dim = 0, pts_n = 0;
    readWord(word, "a section heading");
    if (!std::strcmp(word, "points")) {
        dim = readInt("the dimension of the points");
        if (dim < 0) Error("Negative dimension in points heading", KIVabort);
        if (dim > MAX_DIM) Error("Dimension of the points exceeds 1000", KIVabort);
        n_pts = readInt("the number of points");
        if (n_pts < 0) Error("Negative number of points in points heading", KIVabort);
        // The point lines are collected first and the array is made once the
        // file has delivered them, so a heading that claims more points than
        // the file holds cannot make the program take memory for them.
        std::vector<int> line_idx;
        std::vector<double> line_coords;
        for (int i = 0; i < n_pts; i++) {
            const int j = readInt("a point index");
            if (j < 0 || j >= n_pts) Error("Point index is out of range", KIVabort);
            line_idx.push_back(j);
            for (int d = 0; d < dim; d++) line_coords.push_back(readReal("a point coordinate"));
        }
        pts = kivAllocPts(n_pts, dim);
        // A point whose line is missing (another line repeated its index)
        // is drawn at 0 rather than from undefined coordinates.
        for (int i = 0; i < n_pts; i++)
            for (int d = 0; d < dim; d++) pts[i][d] = 0;
        for (std::size_t i = 0; i < line_idx.size(); i++) // a later line wins
            for (int d = 0; d < dim; d++) pts[line_idx[i]][d] = line_coords[i * dim + d];
        pts_read = true;
        pts_dim = dim;
        pts_n = n_pts;
        readWord(word, "a section heading");
    }

    if (!std::strcmp(word, "tree")) {
        dim = readInt("the dimension of the tree");
        if (dim_x < 0 || dim_x >= dim || dim_y < 0 || dim_y >= dim)
            Error("Dimensions out of bounds", KIVabort);
        if (dim > MAX_DIM) Error("Dimension of the tree exceeds 1000", KIVabort);
        if (pts_read && dim > pts_dim) Error("Tree dimension exceeds that of the points", KIVabort);
        n_pts = readInt("the number of points of the tree");
        if (n_pts < 0) Error("Negative number of points in tree heading", KIVabort);
        if (pts_read && n_pts > pts_n)
            Error("Tree has more points than the points section", KIVabort);
        readInt("the bucket size");

        KIVorthRect bnd_box(dim, 0.0, 0.0);
        for (int d = 0; d < dim; d++) bnd_box.lo[d] = readReal("a bounding box coordinate");
        for (int d = 0; d < dim; d++) bnd_box.hi[d] = readReal("a bounding box coordinate");

        // The longer side spans u_size units. A box that is a single point
        // in the view is drawn at one data unit per u_size units instead of
        // an infinite scale.
        const double ext_x = bnd_box.hi[dim_x] - bnd_box.lo[dim_x];
        const double ext_y = bnd_box.hi[dim_y] - bnd_box.lo[dim_y];
        const double ext = ext_x > ext_y ? ext_x : ext_y;
        scale = ext == 0 ? u_size : u_size / ext;
        offset_x = u_low_x - bnd_box.lo[dim_x] * scale;
        offset_y = bnd_box.hi[dim_y] * scale + u_low_y;

        readTree(bnd_box);
    } else if (!std::strcmp(word, "null")) {
        // an empty dump: nothing to draw
    } else {
        std::cerr << "Input string: " << word << "\n";
        Error("Illegal kiv format.  Expecting section heading", KIVabort);
    }
}

int main(int argc, char** argv) {
    getArgs(argc, argv);
    try {
        readKIV();
    } catch (const std::bad_alloc&) {
        Error("Not enough memory to read the dump file", KIVabort);
    }
    // A write that failed (a full disk) leaves the stream failed, and the
    // last buffer reaches the file only when it is closed.
    ofile.close();
    if (ofile.fail()) Error("Cannot write output file", KIVabort);
    return 0;
}
