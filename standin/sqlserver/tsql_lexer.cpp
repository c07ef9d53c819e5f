/*
 * Turns T-SQL text into a flat vector of tokens, each with its kind, its unquoted or unescaped
 * text and the byte offset where it starts. Whitespace and both comment forms are skipped. Quoted
 * runs go through read_quoted, and every identifier and variable name is measured in UTF-16 units
 * and refused past 128. A character outside the known operators fails as a syntax error, and the
 * vector always ends with one End token placed at the text's length.
 */
#include "tsql_lexer.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "tsql_error.h"

namespace sqlserver_standin {

// Only Tok::Ident can match, so a bracketed or double-quoted name never counts as a keyword. The
// masked XOR rejects most mismatched first letters cheaply, and strcasecmp then settles the whole
// word.
bool Token::kw(const char* word) const {
    // Letters equal but for case differ at most in bit 0x20: most words are told apart by
    // their first character without a call.
    return kind == Tok::Ident && ((text[0] ^ word[0]) & ~0x20) == 0 && strcasecmp(text.c_str(), word) == 0;
}

// A byte of 0x80 or above is part of a UTF-8 multi-byte character, so non-ASCII letters pass in
// names without being decoded.
bool ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }
// Unlike the start set, this also takes digits, '$' and '@'. Taking '@' lets the Variable branch
// read @@ROWCOUNT as one token after its first '@'.
bool ident_char(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '$' || c == '#' || c == '@' || c >= 0x80;
}

namespace {

// Reads a quoted run closed by `close`, where a doubled closer stands for itself.
std::string read_quoted(const std::string& s, size_t& i, char close) {
    // On entry `i` is at the opening quote; on return it is just past the closing one. `start`
    // keeps the opening position for the error text.
    std::string out;
    size_t start = i;
    ++i;
    for (;;) {
        // Running off the end fails with 105, quoting the rest of the text from the opening quote.
        if (i >= s.size())
            throw TsqlError(105, "42000",
                            "Unclosed quotation mark after the character string '" + s.substr(start) + "'.", 15);
        if (s[i] == close) {
            // A doubled closer stands for one: 'it''s' yields it's, and the scan goes on past both
            // characters.
            if (i + 1 < s.size() && s[i + 1] == close) {
                out += close;
                i += 2;
                continue;
            }
            ++i;
            return out;
        }
        out += s[i++];
    }
}

// Counted in UTF-16 units, as utf16_length counts them.
constexpr size_t kMaxIdentifier = 128;

// The first `chars` characters of UTF-8 text.
std::string leading_chars(const std::string& text, size_t chars) {
    // Continuation bytes (10xxxxxx) are not counted, so `i` stops on the lead byte of the
    // character after the first `chars` and never splits a sequence. Example: with chars 2, "aéb"
    // stops at 'b' at byte 3 and returns "aé".
    size_t i = 0;
    for (size_t n = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if ((c & 0xC0) == 0x80) continue;
        if (n++ == chars) break;
    }
    return text.substr(0, i);
}

void check_identifier(const Token& t) {
    if (utf16_length(t.text) > kMaxIdentifier)
        throw TsqlError(103, "42000",
                        "The identifier that starts with '" + leading_chars(t.text, kMaxIdentifier) +
                            "' is too long. Maximum length is 128.",
                        15);
}

}  // namespace

// Each lead byte counts once, and a lead of 0xF0 or more counts twice, since such a character
// needs a surrogate pair. Example: "a€😀" counts 1 + 1 + 2 = 4.
size_t utf16_length(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return n;
}

std::vector<Token> tokenize(const std::string& s) {
    std::vector<Token> out;
    // A list of parameters ("?,?,...") has a token for every character or two: room for it
    // up front spares the copies of a vector grown token by token.
    out.reserve(s.size() / 2 + 8);
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        // A -- comment runs up to the newline, which the next pass skips as whitespace; at the end
        // of the text it simply ends.
        if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
            continue;
        }
        size_t pos = i;
        // N' is tested before identifiers; otherwise N would be read as a bare name followed by a
        // string. `pos` keeps the offset of the N.
        if ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;
            out.push_back({Tok::NString, read_quoted(s, i, '\''), pos});
        } else if (c == '\'') {
            out.push_back({Tok::String, read_quoted(s, i, '\''), pos});
        } else if (c == '[' || c == '"') {
            out.push_back({Tok::QuotedIdent, read_quoted(s, i, c == '[' ? ']' : '"'), pos});
            check_identifier(out.back());
        } else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
            i += 2;
            size_t start = i;
            while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
            out.push_back({Tok::Hex, s.substr(start, i - start), pos});
        } else if (std::isdigit(c) || (c == '.' && i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1]))) {
            while (i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == '.')) ++i;
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
                while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
            }
            out.push_back({Tok::Number, s.substr(pos, i - pos), pos});
        } else if (c == '@') {
            ++i;
            while (i < s.size() && ident_char(s[i])) ++i;
            out.push_back({Tok::Variable, s.substr(pos, i - pos), pos});
            check_identifier(out.back());
        } else if (ident_start(c)) {
            while (i < s.size() && ident_char(s[i])) ++i;
            out.push_back({Tok::Ident, s.substr(pos, i - pos), pos});
            check_identifier(out.back());
        } else if (c == '?') {
            ++i;
            out.push_back({Tok::Param, "?", pos});
        } else {
            // Two-character operators: <> != <= >= !< !>
            char second = i + 1 < s.size() ? s[i + 1] : '\0';
            bool pair = ((c == '<' || c == '!') && (second == '>' || second == '=')) ||
                        (c == '>' && second == '=') || (c == '!' && second == '<');
            // A lone '!' is not in the list and fails. '\0' is tested on its own because strchr
            // would find the string's terminator for it and return non-null.
            std::string o = pair ? s.substr(i, 2) : std::string(1, static_cast<char>(c));
            if (!pair && (c == '\0' || std::strchr("(),.;=<>+-*/%", c) == nullptr)) throw syntax_error(o);
            i += o.size();
            out.push_back({Tok::Op, o, pos});
        }
    }
    // The End token's offset is the text's length, so the parser can cut a statement's text up to
    // it. The parser's peek clamps to this token and never reads past it.
    out.push_back({Tok::End, "", s.size()});
    return out;
}

}  // namespace sqlserver_standin
