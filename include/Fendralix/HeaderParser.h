/* Fendralix: a tokenizer for C header files.
 *
 * HeaderParse reads the next top-level item of a header from a Stream into a HeaderExpr of
 * the caller's: a block comment, a preprocessor directive, a typedef, an extern function or
 * variable declaration, or else a bare word; or an error, or the end of the stream. Call it
 * again with the same record and stream until the result is HP_EOF or an error. It builds no
 * syntax tree and does not look inside typedef bodies or directives, so a struct definition
 * or a static function comes out as a series of HP_WORD words, one word per call.
 *
 * Words are separated by white space only. Line comments are not supported. A declaration
 * begins with "extern"; its type is one word, two when the first is struct, enum, const or
 * unsigned, and any stars after it ("const char *", "char **"); its name is the first
 * character after that and the letters and digits following it, so "long long x" and
 * "my_var" are refused. Parameters are split at the commas outside parentheses and keep
 * their text as written (a function-pointer parameter stays whole, white space before its
 * "," or ")" stays in it); "()" gives no parameters.
 *
 * Texts are cut to the record's fixed fields, never beyond: a word to 4095 characters, a
 * type to 63. Longer comments, directives, typedefs, declaration names and array suffixes
 * are errors with the messages below. A record and its stream are used by one thread at a
 * time. */
#ifndef FENDRALIX_HEADERPARSER_H
#define FENDRALIX_HEADERPARSER_H

#include <Fendralix/Api.h>

#include <stdint.h>

FX_BEGIN_DECLS

typedef struct Array Array;
typedef struct Stream Stream;

/* The kind of the last result, which says which view of the record's data holds it. */
typedef enum HeaderExprType {
    HP_COMMENT = 0,                /* text: the body of a block comment */
    HP_PREPROCESSOR_DIRECTIVE = 1, /* text: the directive, starting with "#" */
    HP_TYPEDEF = 2,                /* text: from "typedef" to the closing ";" */
    HP_DECLARATION = 3,            /* declaration: an extern function */
    HP_GLOBAL = 4,                 /* declaration: an extern variable; args unused */
    HP_WORD = 5,                   /* text: the next word */
    HP_SYNTAX_ERROR = 6,           /* error: malformed input */
    HP_PARSE_ERROR = 7,            /* error: a length limit was passed, memory ran out, or
                                      no stream was given */
    HP_EOF = 8                     /* error: the end of the stream, or a failed read */
} HeaderExprType;

typedef struct HeaderDeclaration {
    char returnType[64]; /* the type text, "const char *" */
    /* The identifier. For HP_GLOBAL it may carry an array suffix ("table[16]") that runs on
     * past these 32 characters into the rest of the record's data, at most 4032 characters
     * in all with the terminator; read it through a char pointer. */
    char name[32];
    /* For HP_DECLARATION: the parameter texts, each a block from MemoryAllocate. They
     * belong to the record: the next HeaderParse call on it releases them. A caller that
     * stops after a declaration releases each text with MemoryFree and the Array with
     * ArrayFree, and sets args to null if it reuses the record. */
    Array *args;
} HeaderDeclaration;

typedef struct HeaderError {
    int32_t lineNo;  /* the line at which the problem was found; -1 without a stream */
    const char *msg; /* a constant text, never released */
} HeaderError;

/* The parser's record: zero-fill it before the first call on a new header. type says which
 * view of data holds the result: expr.data.text, expr.data.declaration.name, ... */
typedef struct HeaderExpr {
    HeaderExprType type;
    union {
        char text[4096];
        HeaderDeclaration declaration;
        HeaderError error;
    } data;
    Stream *stream; /* the stream of the last call */
    int32_t line;   /* the current line; 0 is taken as 1, and it carries over between calls */
} HeaderExpr;

/* Reads the next item of stream into expr, releasing the args of a declaration the record
 * still holds first. A null expr does nothing; a null stream gives HP_PARSE_ERROR at line -1
 * with "NULL pointer to stream.". Every failure is a result in expr; after HP_EOF or an
 * error the stream stands wherever reading stopped. */
FX_API void HeaderParse(Stream *stream, HeaderExpr *expr);

FX_END_DECLS

#endif
