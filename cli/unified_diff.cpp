// The unified diff: common lines at both ends set aside without a table of them, a longest common
// subsequence of the rest (or, for a rest too large for that, all of it replaced), then hunks with
// their context, written out as they are made.
#include "cli/unified_diff.h"

#include <algorithm>
#include <vector>

#include "platform/escaped_text.h"

namespace bx {
namespace {

// Beyond this many cells the middle is shown as removed and added whole: still a right diff,
// only a longer one, for files far larger than any settings file.
constexpr std::size_t kMaxCells = std::size_t{1} << 22;

// What the diff gathers before it hands a piece to the sink.
constexpr std::size_t kPiece = std::size_t{64} * 1024;

// The line of `text` that begins at `at`, with its LF.
std::string_view LineAt(std::string_view text, std::size_t at) {
    const std::size_t end = text.find('\n', at);
    return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
}

// Where the line of `text` that ends at `end` (after its LF, or at the text's end) begins.
std::size_t LineStartBefore(std::string_view text, std::size_t end) {
    if (end < 2) {
        return 0;
    }
    const std::size_t previous = text.rfind('\n', end - 2);
    return previous == std::string_view::npos ? 0 : previous + 1;
}

std::vector<std::string_view> LinesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        lines.push_back(LineAt(text, at));
        at += lines.back().size();
    }
    return lines;
}

enum class Op : char { kSame = ' ', kRemoved = '-', kAdded = '+' };

struct Edit {
    Op op;
    std::string_view line;
};

// The edits that turn lines `a` into lines `b`.
void Middle(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
            std::vector<Edit>& edits) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxCells) {
        for (const std::string_view line : a) {
            edits.push_back({Op::kRemoved, line});
        }
        for (const std::string_view line : b) {
            edits.push_back({Op::kAdded, line});
        }
        return;
    }
    // length[i][j]: the longest common subsequence of a's lines from i and b's from j.
    std::vector<std::size_t> length((n + 1) * (m + 1), 0);
    const auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            length[at(i, j)] = a[i] == b[j] ? length[at(i + 1, j + 1)] + 1
                                            : std::max(length[at(i + 1, j)], length[at(i, j + 1)]);
        }
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            edits.push_back({Op::kSame, a[i]});
            ++i;
            ++j;
        } else if (j == m || (i < n && length[at(i + 1, j)] >= length[at(i, j + 1)])) {
            edits.push_back({Op::kRemoved, a[i]});
            ++i;
        } else {
            edits.push_back({Op::kAdded, b[j]});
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

// The diff's text on its way to the sink, in pieces.
class Output {
  public:
    explicit Output(const TextSink& sink) : sink_(sink) { buffer_.reserve(2 * kPiece); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void Put(std::string_view text) {
        buffer_ += text;
        FlushIfFull();
    }

    // A line of a hunk: its mark, its bytes escaped, its line end.
    void PutLine(Op op, std::string_view line) {
        buffer_ += static_cast<char>(op);
        std::string_view end;
        if (line.ends_with("\r\n")) {
            end = line.substr(line.size() - 2);
        } else if (line.ends_with('\n')) {
            end = line.substr(line.size() - 1);
        }
        line.remove_suffix(end.size());
        // A line may be as long as the file: escaped a piece at a time.
        while (!line.empty()) {
            const std::string_view piece = line.substr(0, kPiece);
            AppendEscaped(buffer_, piece);
            line.remove_prefix(piece.size());
            FlushIfFull();
        }
        buffer_ += end.empty() ? std::string_view("\n\\ No newline at end of file\n") : end;
        FlushIfFull();
    }

    void Flush() {
        if (!buffer_.empty()) {
            sink_(buffer_);
            buffer_.clear();
        }
    }

  private:
    void FlushIfFull() {
        if (buffer_.size() >= kPiece) {
            Flush();
        }
    }

    const TextSink& sink_;
    std::string buffer_;
};

}  // namespace

std::string DiffHeaderName(std::string_view name) {
    const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == '"';
    });
    if (plain) {
        return std::string(name);
    }
    std::string out(1, '"');
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\v':
                out += "\\v";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += '\\';
                    out += static_cast<char>('0' + (byte >> 6));
                    out += static_cast<char>('0' + ((byte >> 3) & 7));
                    out += static_cast<char>('0' + (byte & 7));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

void WriteUnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                      const TextSink& sink, std::size_t context) {
    if (before == after) {
        return;
    }
    // The common lines at the start: `prefix` lines, `start` bytes.
    std::size_t prefix = 0;
    std::size_t start = 0;
    while (start < before.size() && start < after.size()) {
        const std::string_view line = LineAt(before, start);
        if (line != LineAt(after, start)) {
            break;
        }
        start += line.size();
        ++prefix;
    }
    // The common lines at the end, after the start's: from `end_a` in `before`, `end_b` in
    // `after`.
    std::size_t suffix = 0;
    std::size_t end_a = before.size();
    std::size_t end_b = after.size();
    while (end_a > start && end_b > start) {
        const std::size_t line_a = LineStartBefore(before, end_a);
        const std::size_t line_b = LineStartBefore(after, end_b);
        if (line_a < start || line_b < start ||
            before.substr(line_a, end_a - line_a) != after.substr(line_b, end_b - line_b)) {
            break;
        }
        end_a = line_a;
        end_b = line_b;
        ++suffix;
    }

    // The edits from `context` lines before the middle to `context` lines after it; the first of
    // them is line `first` of both texts.
    std::size_t head = 0;
    std::size_t head_start = start;
    for (; head < std::min(context, prefix); ++head) {
        head_start = LineStartBefore(before, head_start);
    }
    const std::size_t first = prefix - head;
    std::vector<Edit> edits;
    for (std::size_t at = head_start; at < start;) {
        const std::string_view line = LineAt(before, at);
        edits.push_back({Op::kSame, line});
        at += line.size();
    }
    Middle(LinesOf(before.substr(start, end_a - start)),
           LinesOf(after.substr(start, end_b - start)), edits);
    for (std::size_t k = 0, at = end_a; k < std::min(context, suffix); ++k) {
        const std::string_view line = LineAt(before, at);
        edits.push_back({Op::kSame, line});
        at += line.size();
    }

    // Where each edit stands in both texts.
    std::vector<std::size_t> in_a(edits.size() + 1, first);
    std::vector<std::size_t> in_b(edits.size() + 1, first);
    for (std::size_t k = 0; k < edits.size(); ++k) {
        in_a[k + 1] = in_a[k] + (edits[k].op != Op::kAdded ? 1 : 0);
        in_b[k + 1] = in_b[k] + (edits[k].op != Op::kRemoved ? 1 : 0);
    }

    Output out(sink);
    const std::string shown_name = DiffHeaderName(name);
    out.Put("--- " + shown_name + "\n+++ " + shown_name + "\n");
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
        out.Put("@@ -" + Range(in_a[begin], in_a[end] - in_a[begin]) + " +" +
                Range(in_b[begin], in_b[end] - in_b[begin]) + " @@\n");
        for (std::size_t e = begin; e < end; ++e) {
            out.PutLine(edits[e].op, edits[e].line);
        }
        k = end;
    }
    out.Flush();
}

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        std::size_t context) {
    std::string diff;
    WriteUnifiedDiff(
        before, after, name, [&diff](std::string_view piece) { diff += piece; }, context);
    return diff;
}

}  // namespace bx
