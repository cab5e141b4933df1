// The unified diff: common lines at both ends set aside, a longest common subsequence of the
// rest (or, for a rest too large for that, all of it replaced), then hunks with their context.
#include "cli/unified_diff.h"

#include <algorithm>
#include <vector>

namespace bx {
namespace {

// Beyond this many cells the middle is shown as removed and added whole: still a right diff,
// only a longer one, for files far larger than any settings file.
constexpr std::size_t kMaxCells = std::size_t{1} << 22;

std::vector<std::string_view> LinesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

enum class Op : char { kSame = ' ', kRemoved = '-', kAdded = '+' };

struct Edit {
    Op op;
    std::size_t line;  // in `before` for kSame and kRemoved, in `after` for kAdded
};

// The edits that turn a[from_a, to_a) into b[from_b, to_b).
void Middle(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
            std::size_t from_a, std::size_t to_a, std::size_t from_b, std::size_t to_b,
            std::vector<Edit>& edits) {
    const std::size_t n = to_a - from_a;
    const std::size_t m = to_b - from_b;
    if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxCells) {
        for (std::size_t i = from_a; i < to_a; ++i) {
            edits.push_back({Op::kRemoved, i});
        }
        for (std::size_t j = from_b; j < to_b; ++j) {
            edits.push_back({Op::kAdded, j});
        }
        return;
    }
    // length[i][j]: the longest common subsequence of a's lines from i and b's from j.
    std::vector<std::size_t> length((n + 1) * (m + 1), 0);
    const auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            length[at(i, j)] = a[from_a + i] == b[from_b + j]
                                   ? length[at(i + 1, j + 1)] + 1
                                   : std::max(length[at(i + 1, j)], length[at(i, j + 1)]);
        }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[from_a + i] == b[from_b + j]) {
            edits.push_back({Op::kSame, from_a + i});
            ++i;
            ++j;
        } else if (j == m || (i < n && length[at(i + 1, j)] >= length[at(i, j + 1)])) {
            edits.push_back({Op::kRemoved, from_a + i});
            ++i;
        } else {
            edits.push_back({Op::kAdded, from_b + j});
            ++j;
        }
    }
}

// "l,n" of a hunk's range as diff writes it: ",n" left out for one line; for none, the line
// before the place.
std::string Range(std::size_t first, std::size_t count) {
    if (count == 1) {
        return std::to_string(first + 1);
    }
    return std::to_string(count == 0 ? first : first + 1) + "," + std::to_string(count);
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        std::size_t context) {
    if (before == after) {
        return {};
    }
    const std::vector<std::string_view> a = LinesOf(before);
    const std::vector<std::string_view> b = LinesOf(after);
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    std::vector<Edit> edits;
    for (std::size_t i = 0; i < prefix; ++i) {
        edits.push_back({Op::kSame, i});
    }
    Middle(a, b, prefix, a.size() - suffix, prefix, b.size() - suffix, edits);
    for (std::size_t i = a.size() - suffix; i < a.size(); ++i) {
        edits.push_back({Op::kSame, i});
    }

    // Where each edit stands in both texts.
    std::vector<std::size_t> in_a(edits.size() + 1);
    std::vector<std::size_t> in_b(edits.size() + 1);
    for (std::size_t k = 0; k < edits.size(); ++k) {
        in_a[k + 1] = in_a[k] + (edits[k].op != Op::kAdded ? 1 : 0);
        in_b[k + 1] = in_b[k] + (edits[k].op != Op::kRemoved ? 1 : 0);
    }

    std::string out = "--- " + std::string(name) + "\n+++ " + std::string(name) + "\n";
    std::size_t k = 0;
    while (k < edits.size()) {
        while (k < edits.size() && edits[k].op == Op::kSame) {
            ++k;
        }
        if (k == edits.size()) {
            break;
        }
        // A hunk: from `context` lines before this change to `context` lines after the last
        // change that no more than twice the context separates from the one before it.
        const std::size_t begin = k >= context ? k - context : 0;
        std::size_t end = k;
        for (std::size_t same = 0; end < edits.size(); ++end) {
            same = edits[end].op == Op::kSame ? same + 1 : 0;
            if (same > 2 * context) {
                break;
            }
        }
        while (end > k && edits[end - 1].op == Op::kSame) {
            --end;
        }
        end = std::min(edits.size(), end + context);
        out += "@@ -" + Range(in_a[begin], in_a[end] - in_a[begin]) + " +" +
               Range(in_b[begin], in_b[end] - in_b[begin]) + " @@\n";
        for (std::size_t e = begin; e < end; ++e) {
            const std::string_view line =
                edits[e].op == Op::kAdded ? b[edits[e].line] : a[edits[e].line];
            out += static_cast<char>(edits[e].op);
            out += line;
            if (line.back() != '\n') {
                out += "\n\\ No newline at end of file\n";
            }
        }
        k = end;
    }
    return out;
}

}  // namespace bx
