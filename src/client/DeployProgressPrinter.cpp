/*
 * Renders progress reports in one of two ways, fixed at construction. As a terminal, each report
 * redraws a single line through draw(), and drawn_ remembers that this line still lacks its
 * newline until finish() writes it. Otherwise each report becomes a line of its own, and
 * lastPercent_ and lastOperation_ hold back repeats. Call complete() after a success, which ends
 * the bar's line itself, or finish() when the run ends in another way, before other text is
 * printed.
 */
#include "client/DeployProgressPrinter.h"

#include <algorithm>
#include <cmath>

#include "install/DTDeployConstants.h"

namespace {

constexpr std::string_view kOperationPrefix = "DTDeployProcessOperationName";
constexpr int kBarWidth = 24;

// The end of text that fits in width columns, marked with "..." when cut (bytes stand for
// columns; a cut never splits a UTF-8 sequence).
std::string tail(const std::string& text, int width) {
    // With width 8, the 12 bytes of "Uninstalling" keep their last 5 and become "...lling". A
    // width of 3 or less, even a negative one from a narrow terminal, gives an empty string, which
    // also keeps the subtraction below from going negative.
    if (width <= 3 || static_cast<int>(text.size()) <= width) {
        return width <= 3 ? std::string() : text;
    }
    std::size_t start = text.size() - static_cast<std::size_t>(width - 3);
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping forward over them can only
    // shorten the result, so it stays within width.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return "..." + text.substr(start);
}

}  // namespace

std::string DeployProgressPrinter::operationLabel(const plist::Dictionary& userInfo) {
    const auto* name = plist::find<std::string>(userInfo, DTDeployProcessOperationNameKey);
    if (name == nullptr) {
        return "-";
    }
    std::string_view label = *name;
    // A name that is just the prefix is kept whole, since stripping it would leave an empty label.
    if (label.starts_with(kOperationPrefix) && label.size() > kOperationPrefix.size()) {
        label.remove_prefix(kOperationPrefix.size());
    }
    return std::string(label);
}

void DeployProgressPrinter::progress(const plist::Dictionary& userInfo) {
    double percent = 0;
    if (const auto* value = plist::find<double>(userInfo, DTDeployProcessProgressKey)) {
        percent = std::clamp(*value, 0.0, 100.0);
    }
    // Rounding down keeps 99.9 at 99, so 100 appears only when the service really reports it.
    const int whole = static_cast<int>(std::floor(percent));
    const std::string operation = operationLabel(userInfo);
    const auto* object = plist::find<std::string>(userInfo, DTDeployProcessObjectPathKey);
    const std::string path = object != nullptr ? *object : std::string();

    if (!asTerminal_) {
        // A new object path alone prints nothing. lastPercent_ starts at -1, which no clamped
        // percent equals, so the first report is always printed.
        if (whole == lastPercent_ && operation == lastOperation_) {
            return;
        }
        lastPercent_ = whole;
        lastOperation_ = operation;
        std::fprintf(out_, "%3d%% %s %s\n", whole, operation.c_str(), path.c_str());
        std::fflush(out_);
        return;
    }
    draw(whole, operation, path);
}

void DeployProgressPrinter::draw(int percent, const std::string& operation,
                                 const std::string& path) {
    // percent must lie in 0 to 100, or one of the two counts turns negative and becomes a huge
    // size. 50 fills 12 of 24 cells and 99 fills 23, so only 100 gives a full bar.
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    char head[96];
    std::snprintf(head, sizeof head, "[%s] %3d%% %-8s ", bar.c_str(), percent,
                  tail(operation, 8).c_str());
    // The head takes 41 columns, so a width of 80 leaves 38 for the path. The last column stays
    // free because a line that wraps could not be redrawn with a carriage return.
    const int room = width_ - 1 - static_cast<int>(std::string_view(head).size());
    // \033[K clears what a longer previous line left.
    std::fprintf(out_, "\r%s%s\033[K", head, tail(path, room).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void DeployProgressPrinter::complete(std::chrono::steady_clock::duration elapsed) {
    const std::string text = "in " + durationText(elapsed);
    if (asTerminal_) {
        draw(100, "done", text);
        finish();
        return;
    }
    std::fprintf(out_, "100%% done %s\n", text.c_str());
    std::fflush(out_);
}

std::string DeployProgressPrinter::durationText(std::chrono::steady_clock::duration elapsed) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(elapsed).count();
    char buffer[48];
    if (ms < 1000) {
        std::snprintf(buffer, sizeof buffer, "%lld ms", static_cast<long long>(ms));
    } else if (ms < 60'000) {
        std::snprintf(buffer, sizeof buffer, "%.1f s", static_cast<double>(ms) / 1000.0);
    } else {
        // Leftover milliseconds are dropped here: 125,900 ms gives 125 seconds, shown as "2 min 5
        // s".
        const auto seconds = ms / 1000;
        std::snprintf(buffer, sizeof buffer, "%lld min %lld s",
                      static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
    }
    return buffer;
}

void DeployProgressPrinter::finish() {
    // Clearing drawn_ makes a second call harmless, and nothing is written when no bar was drawn.
    if (drawn_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        drawn_ = false;
    }
}
