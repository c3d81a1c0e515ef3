// The C header tokenizer: one top-level item per call, read straight from a Stream's buffer.
#include <Fendralix/Array.h>
#include <Fendralix/HeaderParser.h>
#include <Fendralix/Memory.h>

#include "internal/Stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kTextSize = sizeof(HeaderExpr{}.data.text);
constexpr size_t kReturnTypeSize = sizeof(HeaderDeclaration{}.returnType);
constexpr size_t kNameSize = sizeof(HeaderDeclaration{}.name);
// The name of a global array runs on from name to the end of the record's storage.
constexpr size_t kNameOffset = offsetof(HeaderDeclaration, name);
constexpr size_t kArrayNameSize = kTextSize - kNameOffset;

static_assert(sizeof(HeaderExprType) == 4);
static_assert(sizeof(HeaderDeclaration) <= kTextSize && sizeof(HeaderError) <= kTextSize);
static_assert(kTextSize == 4096 && kReturnTypeSize == 64 && kNameSize == 32);
static_assert(kArrayNameSize == 4032);

// The longest texts each item may keep, without the terminator.
constexpr size_t kWordMax = kTextSize - 1;
constexpr size_t kCommentMax = kTextSize - 2;
constexpr size_t kDirectiveMax = kTextSize - 2;
constexpr size_t kTypedefMax = kTextSize - 1;
constexpr size_t kFirstTypeWordMax = 56;
constexpr size_t kTypeMax = kReturnTypeSize - 1;
constexpr size_t kNameMax = kNameSize - 1;
constexpr size_t kArrayNameMax = kArrayNameSize - 1;

constexpr size_t kFirstParameterCapacity = 16;

constexpr std::string_view kTypedef = "typedef";

constexpr int kEnd = -1;

// White space, letters and digits as the POSIX locale has them, whatever setlocale chose.
constexpr bool IsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool IsAlnum(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes of a stream read in place from its buffer. Looking at a byte without taking it is
// what pushing it back would achieve: whatever is not taken stays in the stream.
class Reader {
public:
    explicit Reader(Stream *stream) : stream_(stream) {}
    ~Reader() { Sync(); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The next byte, 0 to 255, left in place; kEnd at the end of the stream or on a failure.
    int Peek()
    {
        if (at_ == end_ && !Fill()) {
            return kEnd;
        }
        return *at_;
    }

    // Takes the byte the last Peek gave.
    void Take() { ++at_; }

    // The bytes ready at once, at least one unless the stream has ended; Take(count) takes
    // the first count of them.
    std::string_view Ready()
    {
        if (at_ == end_ && !Fill()) {
            return {};
        }
        return {reinterpret_cast<const char *>(at_), static_cast<size_t>(end_ - at_)};
    }

    void Take(size_t count) { at_ += count; }

    // The next byte, taken; kEnd at the end.
    int Get()
    {
        int c = Peek();
        if (c != kEnd) {
            ++at_;
        }
        return c;
    }

private:
    bool Fill()
    {
        Sync();
        const unsigned char *data;
        size_t size;
        if (fendralix::internal::StreamPeek(stream_, &data, &size) !=
            fendralix::internal::StreamFill::kBytes) {
            return false;
        }
        begin_ = at_ = data;
        end_ = data + size;
        return true;
    }

    // Hands the bytes taken so far over to the stream.
    void Sync()
    {
        if (at_ != begin_) {
            fendralix::internal::StreamConsume(stream_, static_cast<size_t>(at_ - begin_));
        }
        begin_ = at_ = end_ = nullptr;
    }

    Stream *stream_;
    const unsigned char *begin_ = nullptr;
    const unsigned char *at_ = nullptr;
    const unsigned char *end_ = nullptr;
};

// A parameter text growing from 16 characters by doubling; the tracked block is released
// unless handed over.
class Parameter {
public:
    Parameter() = default;
    ~Parameter() { FX_FREE(text_); }
    Parameter(const Parameter &) = delete;
    Parameter &operator=(const Parameter &) = delete;

    bool Push(int c)
    {
        // One place is kept for the terminator.
        if (size_ + 1 >= capacity_ && !Grow()) {
            return false;
        }
        text_[size_++] = static_cast<char>(c);
        return true;
    }

    // The terminated text, now the caller's.
    char *Release()
    {
        text_[size_] = '\0';
        char *text = text_;
        text_ = nullptr;
        return text;
    }

private:
    bool Grow()
    {
        size_t capacity = capacity_ ? capacity_ * 2 : kFirstParameterCapacity;
        if (capacity < capacity_) {
            return false;
        }
        auto *text = static_cast<char *>(FX_REALLOC(text_, capacity));
        if (!text) {
            return false;
        }
        text_ = text;
        capacity_ = capacity;
        return true;
    }

    char *text_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

void FreeArgs(Array *args)
{
    for (size_t i = 0; i < ArraySize(args); i++) {
        FX_FREE(ArrayGet(args, i));
    }
    ArrayFree(args);
}

// Appends text to the terminated string at buffer (of at most max characters), cutting it at
// max.
void AppendCut(char *buffer, size_t max, std::string_view text)
{
    size_t length = strlen(buffer);
    size_t room = max - length;
    size_t count = text.size() < room ? text.size() : room;
    memcpy(buffer + length, text.data(), count);
    buffer[length + count] = '\0';
}

// The stored part of a word of length characters cut at max; a word longer than max
// compares equal to no keyword.
std::string_view Stored(const char *text, size_t length, size_t max)
{
    return std::string_view(text, length < max ? length : max);
}

// The word length returned when the stream ended before a word.
constexpr size_t kNoWord = SIZE_MAX;

class Parser {
public:
    Parser(Stream *stream, HeaderExpr *expr) : in_(stream), expr_(expr) {}

    void Item()
    {
        int c = SkipSpace();
        if (c == kEnd) {
            return;
        }
        if (c == '/') {
            Comment();
            return;
        }
        if (c == '#') {
            Directive();
            return;
        }
        size_t length = WordFrom(c, expr_->data.text, kWordMax);
        std::string_view word = Stored(expr_->data.text, length, kWordMax);
        if (word == kTypedef) {
            Typedef();
        } else if (word == "extern") {
            Declaration();
        } else {
            expr_->type = HP_WORD;
        }
    }

private:
    void Fail(HeaderExprType type, const char *message)
    {
        expr_->type = type;
        expr_->data.error.lineNo = expr_->line;
        expr_->data.error.msg = message;
    }

    void Newline()
    {
        if (expr_->line < INT32_MAX) {
            expr_->line++;
        }
    }

    void CountLines(std::string_view bytes)
    {
        for (size_t at = 0; (at = bytes.find('\n', at)) != std::string_view::npos; at++) {
            Newline();
        }
    }

    // Takes white space, counting lines, and returns the first other byte, taken too. At the
    // end of the stream the result becomes HP_EOF and kEnd is returned.
    int SkipSpace()
    {
        for (;;) {
            int c = in_.Get();
            if (c == kEnd) {
                Fail(HP_EOF, "End of stream reached.");
                return kEnd;
            }
            if (!IsSpace(c)) {
                return c;
            }
            if (c == '\n') {
                Newline();
            }
        }
    }

    // Reads a word beginning with first up to the next white space, which stays in the
    // stream. Stores at most max characters of it, terminated, at to, and returns its whole
    // length.
    size_t WordFrom(int first, char *to, size_t max)
    {
        size_t length = 0;
        for (int c = first;;) {
            if (length < max) {
                to[length] = static_cast<char>(c);
            }
            length++;
            c = in_.Peek();
            if (c == kEnd || IsSpace(c)) {
                break;
            }
            in_.Take();
        }
        to[length < max ? length : max] = '\0';
        return length;
    }

    // WordFrom after white space; kNoWord (the result HP_EOF) at the end of the stream.
    size_t Word(char *to, size_t max)
    {
        int first = SkipSpace();
        return first == kEnd ? kNoWord : WordFrom(first, to, max);
    }

    void Comment()
    {
        if (in_.Get() != '*') {
            Fail(HP_SYNTAX_ERROR, "Expected comment opening.");
            return;
        }
        // The body is copied a run at a time up to the next "*", which may close it.
        size_t length = 0;
        for (;;) {
            std::string_view ready = in_.Ready();
            if (ready.empty()) {
                Fail(HP_SYNTAX_ERROR, "Unterminated comment.");
                return;
            }
            size_t run = std::min(ready.find('*'), ready.size());
            if (run > kCommentMax - length) {
                // The byte past the limit is read, and its line counted, before the failure.
                CountLines(ready.substr(0, kCommentMax - length + 1));
                in_.Take(kCommentMax - length + 1);
                Fail(HP_PARSE_ERROR, "Memory limit exceeded while parsing comment.");
                return;
            }
            memcpy(expr_->data.text + length, ready.data(), run);
            CountLines(ready.substr(0, run));
            length += run;
            in_.Take(run);
            if (run == ready.size()) {
                continue;
            }
            in_.Take();  // the "*"
            if (in_.Peek() == '/') {
                in_.Take();
                break;
            }
            if (length == kCommentMax) {
                Fail(HP_PARSE_ERROR, "Memory limit exceeded while parsing comment.");
                return;
            }
            expr_->data.text[length++] = '*';
        }
        expr_->data.text[length] = '\0';
        expr_->type = HP_COMMENT;
    }

    void Directive()
    {
        static constexpr const char *kTooLong =
            "Memory limit reached parsing preprocessor directive.";
        char *text = expr_->data.text;
        text[0] = '#';
        size_t length = Word(text + 1, kDirectiveMax - 1);
        if (length == kNoWord) {
            return;
        }
        std::string_view name = Stored(text + 1, length, kDirectiveMax - 1);
        expr_->type = HP_PREPROCESSOR_DIRECTIVE;
        if (name == "include" || name == "undef" || name == "ifdef" || name == "ifndef") {
            size_t at = 1 + length;
            text[at++] = ' ';
            size_t argument = Word(text + at, kWordMax - at);
            if (argument == kNoWord) {
                return;
            }
            if (length + argument + 2 > kWordMax) {
                Fail(HP_PARSE_ERROR, kTooLong);
            }
        } else if (name == "define" || name == "if" || name == "elif" || name == "error") {
            size_t at = 1 + length;
            text[at++] = ' ';
            // The rest of the line as it stands, from the white space that ended the name;
            // a backslash before a line feed carries the directive on.
            for (int previous = 0;;) {
                int c = in_.Get();
                if (c == kEnd) {
                    Fail(HP_SYNTAX_ERROR, "Unterminated preprocessor directive.");
                    return;
                }
                if (c == '\n') {
                    Newline();
                    if (previous != '\\') {
                        break;
                    }
                }
                if (at == kDirectiveMax) {
                    Fail(HP_PARSE_ERROR, kTooLong);
                    return;
                }
                text[at++] = static_cast<char>(c);
                previous = c;
            }
            text[at] = '\0';
        } else if (name != "else" && name != "endif") {
            Fail(HP_SYNTAX_ERROR, "Unknown preprocessor directive.");
        }
    }

    // After "typedef": everything up to the first ";" outside braces.
    void Typedef()
    {
        char *text = expr_->data.text;
        size_t length = kTypedef.size();  // the word itself is in text already
        text[length++] = ' ';
        for (long depth = 0;;) {
            int c = in_.Get();
            if (c == kEnd) {
                Fail(HP_SYNTAX_ERROR, "Unterminated typedef.");
                return;
            }
            if (c == '\n') {
                Newline();
            } else if (c == '{') {
                depth++;
            } else if (c == '}') {
                depth--;
            }
            if (length == kTypedefMax) {
                Fail(HP_PARSE_ERROR, "Memory limit exceeded while parsing typedef.");
                return;
            }
            text[length++] = static_cast<char>(c);
            if (c == ';' && depth <= 0) {
                break;
            }
        }
        text[length] = '\0';
        expr_->type = HP_TYPEDEF;
    }

    // After "extern": the type, the name, and then a ";", an array suffix or parameters.
    void Declaration()
    {
        HeaderDeclaration &declaration = expr_->data.declaration;
        char *type = declaration.returnType;
        size_t length = Word(type, kTypeMax);
        if (length == kNoWord) {
            return;
        }
        if (length > kFirstTypeWordMax) {
            Fail(HP_PARSE_ERROR, "Return of declaration exceeds length limit.");
            return;
        }
        expr_->type = HP_GLOBAL;
        declaration.name[0] = '\0';
        declaration.args = nullptr;
        std::string_view first(type, length);
        if (first == "struct" || first == "enum" || first == "const" || first == "unsigned") {
            type[length] = ' ';
            if (Word(type + length + 1, kTypeMax - length - 1) == kNoWord) {
                return;
            }
        }
        int c = SkipSpace();
        if (c == '*') {
            AppendCut(type, kTypeMax, " *");
            while ((c = SkipSpace()) == '*') {
                AppendCut(type, kTypeMax, "*");
            }
        }
        if (c == kEnd) {
            return;
        }
        // The name: the byte after the type whatever it is, then letters and digits.
        char *name = declaration.name;
        size_t nameLength = 0;
        for (;;) {
            if (nameLength < kNameMax) {
                name[nameLength] = static_cast<char>(c);
            }
            nameLength++;
            c = in_.Peek();
            if (!IsAlnum(c)) {
                break;
            }
            in_.Take();
        }
        if (nameLength > kNameMax) {
            Fail(HP_SYNTAX_ERROR, "Function name too long.");
            return;
        }
        name[nameLength] = '\0';
        c = SkipSpace();
        if (c == ';') {
            return;
        }
        if (c == '[') {
            GlobalArray(nameLength);
        } else if (c == '(') {
            Function();
        } else {
            // The end of the stream here is a cut declaration, not a clean end.
            Fail(HP_SYNTAX_ERROR, "Expected ';', '[', or '('");
        }
    }

    // After the "[" of a global array: the suffix up to the ";", kept after the name.
    void GlobalArray(size_t length)
    {
        // The name and suffix run through the rest of the union, which text spans.
        char *name = expr_->data.text + kNameOffset;
        name[length++] = '[';
        for (;;) {
            int c = in_.Get();
            if (c == kEnd) {
                Fail(HP_SYNTAX_ERROR, "Unterminated global array.");
                return;
            }
            if (c == ';') {
                break;
            }
            if (c == '\n') {
                Newline();
            }
            if (length == kArrayNameMax) {
                Fail(HP_PARSE_ERROR, "Memory limit exceeded while parsing global array.");
                return;
            }
            name[length++] = static_cast<char>(c);
        }
        name[length] = '\0';
    }

    // After the "(" of a function: the parameters, the ")" and the ";".
    void Function()
    {
        static constexpr const char *kCut = "End of file reached before ')'.";
        static constexpr const char *kNoMemory = "Memory limit exceeded while parsing parameters.";
        Array *args = ArrayCreate();
        if (!args) {
            Fail(HP_PARSE_ERROR, kNoMemory);
            return;
        }
        // The parameters become the record's only once the declaration is whole.
        struct Owner {
            Array *args;
            ~Owner() { FreeArgs(args); }
        } owner{args};
        for (;;) {
            int c = SkipSpace();
            if (c == kEnd) {
                Fail(HP_SYNTAX_ERROR, kCut);
                return;
            }
            // A ")" where a parameter would begin closes the list: "()" has no parameters,
            // and nothing after the ")" is ever taken into one.
            if (c == ')') {
                break;
            }
            // The first byte is taken as it is; then the parameter runs to a "," or ")"
            // outside parentheses, which stays in the stream.
            Parameter parameter;
            if (!parameter.Push(c)) {
                Fail(HP_PARSE_ERROR, kNoMemory);
                return;
            }
            for (size_t depth = 0;;) {
                c = in_.Peek();
                if (c == kEnd) {
                    Fail(HP_SYNTAX_ERROR, kCut);
                    return;
                }
                if (depth == 0 && (c == ',' || c == ')')) {
                    break;
                }
                in_.Take();
                if (c == '\n') {
                    Newline();
                } else if (c == '(') {
                    depth++;
                } else if (c == ')') {
                    depth--;
                }
                if (!parameter.Push(c)) {
                    Fail(HP_PARSE_ERROR, kNoMemory);
                    return;
                }
            }
            char *text = parameter.Release();
            if (!ArrayAdd(args, text)) {
                FX_FREE(text);
                Fail(HP_PARSE_ERROR, kNoMemory);
                return;
            }
            if (SkipSpace() == ')') {
                break;
            }
        }
        if (SkipSpace() != ';') {
            Fail(HP_SYNTAX_ERROR, "Expected ';'.");
            return;
        }
        owner.args = nullptr;
        expr_->type = HP_DECLARATION;
        expr_->data.declaration.args = args;
    }

    Reader in_;
    HeaderExpr *expr_;
};

}  // namespace

extern "C" {

void HeaderParse(Stream *stream, HeaderExpr *expr)
{
    if (!expr) {
        return;
    }
    // Released before anything else, so that no result, not even a missing stream, can
    // leave the parameters of the last declaration behind.
    if (expr->type == HP_DECLARATION && expr->data.declaration.args) {
        FreeArgs(expr->data.declaration.args);
        expr->data.declaration.args = nullptr;
    }
    if (!stream) {
        expr->type = HP_PARSE_ERROR;
        expr->data.error.lineNo = -1;
        expr->data.error.msg = "NULL pointer to stream.";
        return;
    }
    expr->stream = stream;
    if (expr->line == 0) {
        expr->line = 1;
    }
    Parser(stream, expr).Item();
}

}  // extern "C"
