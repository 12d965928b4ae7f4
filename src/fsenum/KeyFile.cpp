/*
 * Reads key files and command lines character by character. values() joins physical lines into
 * logical ones, follows the section headers and collects the values of one key; the two command
 * functions reduce such a value to its first word, undoing quotes and escapes on the way. Both
 * finish in withoutSpecifiers(), so a word that depends on a specifier gives nothing rather than a
 * wrong path. No state is kept between calls.
 */
#include "fsenum/KeyFile.h"

#include <algorithm>

namespace keyfile {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "%%" is "%"; any other specifier makes the word unknown here.
std::optional<std::string> withoutSpecifiers(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
        } else if (i + 1 < word.size() && word[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> values(std::string_view text, std::string_view section,
                                std::string_view key, Format format) {
    std::vector<std::string> found;
    std::string current;
    std::string logical;
    bool continued = false;
    std::size_t start = 0;
    // The bound is inclusive so that text ending in a newline yields one last empty line, which
    // completes a value whose final line ended in a backslash.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        const bool comment = !line.empty() && (line.front() == '#' ||
                                               (format == Format::Unit && line.front() == ';'));
        // A comment between continued lines is skipped without ending the continuation, since
        // logical and continued keep their values.
        if (comment) {
            continue;
        }
        if (format == Format::Unit && !line.empty() && line.back() == '\\') {
            // The backslash becomes a space: "A=x\" followed by "y" is read as "A=x y".
            logical.append(line.substr(0, line.size() - 1));
            logical += ' ';
            continued = true;
            continue;
        }
        logical.append(line);
        const std::string whole = continued ? std::string(trim(logical)) : logical;
        logical.clear();
        continued = false;
        if (whole.empty()) {
            continue;
        }
        if (whole.front() == '[') {
            // A header without its closing bracket clears the current section, so the keys below
            // it do not count for the section before.
            current = whole.back() == ']' ? whole.substr(1, whole.size() - 2) : std::string();
            continue;
        }
        // Only the first "=" divides key from value, so "Exec=env A=1" gives "env A=1".
        const std::size_t equals = whole.find('=');
        if (current != section || equals == std::string::npos) {
            continue;
        }
        if (trim(std::string_view(whole).substr(0, equals)) == key) {
            found.emplace_back(trim(std::string_view(whole).substr(equals + 1)));
        }
    }
    return found;
}

std::optional<std::string> unitCommandProgram(std::string_view value) {
    // Prefixes may be combined in any order, as in "-@/bin/x".
    while (!value.empty() && std::string_view("@-:+!").find(value.front()) != std::string::npos) {
        value.remove_prefix(1);
    }
    value = trim(value);
    std::string word;
    // Holds the quote character that is open, or 0. The other kind of quote is plain text inside
    // it, and a closing quote does not end the word: "/opt/a b"c gives /opt/a bc.
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == 0 && isSpace(c)) {
            break;
        }
        if ((c == '"' || c == '\'') && (quote == 0 || quote == c)) {
            quote = quote == 0 ? c : 0;
            continue;
        }
        // A backslash that is the last character has nothing to escape and is kept.
        if (c != '\\' || i + 1 >= value.size()) {
            word += c;
            continue;
        }
        const char e = value[++i];
        switch (e) {
            case 'n':
                word += '\n';
                break;
            case 't':
                word += '\t';
                break;
            case 'r':
                word += '\r';
                break;
            case 's':
                word += ' ';
                break;
            case 'x':
                // Both digits must be there: "\x2d" gives 2 * 16 + 13 = 45, which is "-".
                // Otherwise the value names no program.
                if (i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 &&
                    hexDigit(value[i + 2]) >= 0) {
                    word += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
                    i += 2;
                    break;
                }
                return std::nullopt;
            default:
                word += e;
                break;
        }
    }
    if (word.empty()) {
        return std::nullopt;
    }
    return withoutSpecifiers(word);
}

// Two layers of escaping are undone in turn. For the value "/opt/a\\$b" with its quotes, the first
// pass turns the double backslash into a single one, and the second takes \$ inside the quotes as
// $, which leaves /opt/a$b.
std::optional<std::string> desktopCommandProgram(std::string_view value) {
    // The string escapes of every value first.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            unescaped += value[i];
            continue;
        }
        const char e = value[++i];
        switch (e) {
            case 's':
                unescaped += ' ';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case '\\':
                unescaped += '\\';
                break;
            default:
                // An unknown escape keeps its backslash, because the second pass needs it: \" must
                // still arrive there as an escaped quote.
                unescaped += '\\';
                unescaped += e;
                break;
        }
    }
    // Then Exec's own quoting: inside double quotes a backslash escapes the next character.
    const std::string_view line = trim(unescaped);
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!quoted && isSpace(c)) {
            break;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    // A quote left open makes the whole value unusable, so no partial word is returned.
    if (word.empty() || quoted) {
        return std::nullopt;
    }
    return withoutSpecifiers(word);
}

bool unitBoolean(std::string_view value) {
    for (const char* yes : {"1", "yes", "y", "true", "t", "on"}) {
        // The sizes are compared first because std::equal reads as many characters from yes as
        // value has. Setting bit 0x20 turns an upper-case letter into its lower-case form, so
        // "Yes" matches "yes".
        if (value.size() == std::string_view(yes).size() &&
            std::equal(value.begin(), value.end(), yes,
                       [](char a, char b) { return (a | 0x20) == b || a == b; })) {
            return true;
        }
    }
    return false;
}

bool desktopBoolean(std::string_view value) {
    return value == "true";
}

}  // namespace keyfile
