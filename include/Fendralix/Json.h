/* Fendralix: JSON values in memory, the text encoder and decoder, path access and merge.
 *
 * A document is a tree. An object is a HashMap (HashMap.h) whose values are JsonValue
 * records, an array is an Array (Array.h) of JsonValue records, and every other value is a
 * JsonValue that carries its payload itself. The top level of a document is always an object
 * and is handled as a bare HashMap: JsonEncode takes one, JsonDecode returns one, and the path
 * functions work on one. Release a document with JsonFree and a lone value with JsonValueFree.
 *
 * Ownership: a JsonValue owns its payload (map, array, string); an object owns the values
 * stored in it and an array its elements; the maps keep their own copies of the keys. Objects
 * and arrays never hold null: JSON null is a value of type JSON_NULL. Strings are byte
 * strings that cannot contain a zero byte; UTF-8 is neither checked nor changed.
 *
 * Numbers: an integer is a signed 64-bit integer and a float a 64-bit IEEE double, and
 * both come back from the text the encoder writes exactly as they were: integers to the
 * digit, floats bit for bit.
 *
 * Text written: members in the map's slot order (neither insertion nor sorted order);
 * integers as "%ld" writes them; a finite float in fixed notation, always with a point and a
 * digit on either side of it, whatever the process locale: with six decimals, as "%f" in
 * the C locale writes it, whenever that text reads back as the same double (0.1 as
 * 0.100000, 1e20 as 100000000000000000000.000000), and otherwise with the fewest digits
 * that read back as it, of those the nearest (3.141592653589793, 0.0000001, 19.9999999);
 * a float that is not finite (an infinity, not-a-number) as null, so that the output
 * always reads back. In strings, backspace, tab, line feed, form feed and carriage return
 * take their short escapes, the double quote, the solidus and the backslash are preceded by
 * a backslash, the other bytes 0x01 to 0x1F are written as a backslash, "u" and four
 * lowercase hexadecimal digits (0x1F as \u001f), and every other byte passes unchanged.
 *
 * Text read: RFC 8259's grammar, with leniencies that change no value. A number is an
 * optional minus sign, digits with at most one decimal point, and an optional exponent ("e"
 * or "E", an optional sign, digits); with a point or an exponent it is a float, otherwise an
 * integer. A float is the double nearest its digits (ties to even); one too large for a
 * double fails, one too small is zero of its sign. An integer beyond the signed 64-bit range
 * fails. A point must be followed by a digit (12. and 1.e5 fail) and cannot begin a value
 * (.5 fails); a second point, or one after the exponent, fails. In strings, raw bytes below
 * 0x20 fail; a hexadecimal escape is a backslash, "u" and four hexadecimal digits; a high
 * surrogate must be followed by the escape of a low one, and the pair gives one code point;
 * an escape of zero (a string cannot hold a zero byte), a lone surrogate and a malformed
 * escape fail, in keys as in values. Of several members with the same key the last wins.
 * Nesting is bounded: a value may hold at most 1000 levels of arrays and objects, counting
 * its own; deeper input fails.
 * The leniencies: leading zeros are accepted (007 is 7, 000.25 is 0.25); a lone "-" is the
 * integer 0, and "-.5" is -0.5; whitespace is space, tab, line feed, vertical tab, form
 * feed and carriage return; and whatever follows the value is left unread (below). Bytes of
 * 0x80 and above pass unchanged, valid UTF-8 or not.
 *
 * The decoder stops right after the value: after its closing bracket, quote or last letter;
 * a number ends at the first byte that cannot continue it, and that byte is left as the next
 * byte of the stream. Whatever follows the value stays unread. On a non-blocking stream that
 * has no data when a token begins, the decoder waits 2 ms and tries again, up to four times;
 * once whitespace has been read, a read that would block ends the search. Every failure
 * (syntax, read error, end of input inside a value, memory) gives null with everything
 * released, and the stream is left wherever reading stopped.
 *
 * Depth: JsonFree and JsonValueFree release trees of any depth without recursing. Encoding,
 * copying and merging recurse once per level of nesting, which is safe well beyond the
 * decoder's 1000 levels; trees only an application can build, tens of thousands of levels
 * deep, need stack in proportion.
 *
 * Threads: no function takes a lock. Several threads may read one tree at once (encode,
 * copy, look up, merge from it) as long as nobody changes it; changes need the caller's own
 * serialisation. Several threads may decode from different streams at once. */
#ifndef FENDRALIX_JSON_H
#define FENDRALIX_JSON_H

#include <Fendralix/Api.h>
#include <Fendralix/Array.h>
#include <Fendralix/HashMap.h>
#include <Fendralix/Stream.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

FX_BEGIN_DECLS

/* The type of a value; the numbers are fixed. */
typedef enum JsonType {
    JSON_NULL = 0,    /* no payload */
    JSON_OBJECT = 1,  /* a HashMap of JsonValue, owned */
    JSON_ARRAY = 2,   /* an Array of JsonValue, owned */
    JSON_STRING = 3,  /* a terminated byte string, owned */
    JSON_INTEGER = 4, /* a signed 64-bit integer */
    JSON_FLOAT = 5,   /* a 64-bit IEEE double */
    JSON_BOOLEAN = 6  /* true or false */
} JsonType;

/* One value: its type and a payload. Make it with the constructors and read it with the
 * accessors. */
typedef struct JsonValue JsonValue;

/* Constructors. Each returns a new value that the caller owns until it is stored in an object
 * or an array, or null when memory is exhausted. */

/* Adopts map, whose values must be JsonValue records: the value now owns it. Null for a null
 * map, and when memory is exhausted the map stays the caller's. */
FX_API JsonValue *JsonValueObject(HashMap *map);
/* Adopts array, whose elements must be JsonValue records, as JsonValueObject adopts a map. */
FX_API JsonValue *JsonValueArray(Array *array);
/* Stores a copy of text; the caller keeps text. Null for a null text. */
FX_API JsonValue *JsonValueString(const char *text);
FX_API JsonValue *JsonValueInteger(int64_t integer);
FX_API JsonValue *JsonValueFloat(double number);
/* Any non-zero boolean is true. */
FX_API JsonValue *JsonValueBoolean(int boolean);
FX_API JsonValue *JsonValueNull(void);

/* Accessors. They never allocate; what they return is borrowed from the value and stays
 * valid while the value lives and is not replaced. */

/* The type of value; JSON_NULL for null. */
FX_API JsonType JsonValueType(const JsonValue *value);
/* The map of an object; null for null and for every other type. */
FX_API HashMap *JsonValueAsObject(const JsonValue *value);
/* The array of an array; null for null and for every other type. */
FX_API Array *JsonValueAsArray(const JsonValue *value);
/* The text of a string; null for null and for every other type. The text is the tree's: it
 * lives until the value is released (JsonFree of the tree, or JsonValueFree), and is not to
 * be released or given away. A handler that puts it in a response header copies it, since
 * the server releases the values it is given (HttpServer.h):
 *
 *     HttpResponseHeaderCopy(context, "Location", JsonValueAsString(JsonGet(tree, 1, "url")));
 */
FX_API const char *JsonValueAsString(const JsonValue *value);
/* The integer of an integer; 0 for null and for every other type (a float included). */
FX_API int64_t JsonValueAsInteger(const JsonValue *value);
/* The number of a float; 0.0 for null and for every other type (an integer included). */
FX_API double JsonValueAsFloat(const JsonValue *value);
/* 1 for true, 0 for false, for null and for every other type. */
FX_API int JsonValueAsBoolean(const JsonValue *value);

/* Releases value and everything it holds, at any depth. Null does nothing. */
FX_API void JsonValueFree(JsonValue *value);
/* Releases an object map, its values and its key copies, at any depth. Null does nothing. */
FX_API void JsonFree(HashMap *object);
/* Returns a deep copy of value that shares no memory with it, or null for null and when
 * memory is exhausted. When memory runs out further down, the copy is partial: a member or
 * element whose copy failed is missing. */
FX_API JsonValue *JsonValueDuplicate(const JsonValue *value);
/* Returns a deep copy of an object map, partial as JsonValueDuplicate's can be; null for null
 * and when not even the new map can be made. */
FX_API HashMap *JsonDuplicate(const HashMap *object);

/* Writes object to stream: compact when level is negative (no whitespace at all), otherwise
 * pretty, with the closing brace indented by level spaces and the members by level + 2, one
 * per line (pass 0 for a whole document). Returns the number of bytes handed to the stream,
 * or -1, writing nothing, for a null object or stream. Whether the bytes reached their
 * destination is the stream's to tell (StreamError, StreamFlush). */
FX_API ssize_t JsonEncode(const HashMap *object, Stream *stream, int level);
/* Writes any value as JsonEncode writes objects; returns the bytes handed to the stream, or
 * -1, writing nothing, for a null value or stream. */
FX_API ssize_t JsonEncodeValue(const JsonValue *value, Stream *stream, int level);
/* Writes text as a string literal, with its quotes and escapes; returns the bytes handed to
 * the stream, or -1, writing nothing, for a null text or stream. */
FX_API ssize_t JsonEncodeString(const char *text, Stream *stream);

/* Reads one object from stream and returns it as a new map (release it with JsonFree), or
 * null on any failure; null, reading nothing more, when the first token is not "{". */
FX_API HashMap *JsonDecode(Stream *stream);
/* Reads one value of any type from stream and returns it (release it with JsonValueFree), or
 * null on any failure. */
FX_API JsonValue *JsonValueDecode(Stream *stream);

/* Decodes the length bytes at text (which need no terminator) as one whole object and returns
 * it as a new map (release it with JsonFree); null on any failure, and with EINVAL for a null
 * text. The object is read exactly as JsonDecode reads it from a stream, so a zero byte inside
 * it fails as any raw control byte in a string or any byte that starts no token does. Unlike
 * JsonDecode, which leaves what follows the object unread, the text must end with it:
 * whitespace may follow, anything else (a zero byte included, as when a terminator is
 * counted in length) makes the result null. */
FX_API HashMap *JsonDecodeText(const char *text, size_t length);
/* Encodes object as JsonEncode writes it at level and returns the text as a new terminated
 * block (release it with MemoryFree), its length, the terminator not counted, in *length
 * unless length is null: what a Content-Length header gives. Null with EINVAL for a null
 * object, with ENOMEM when memory is exhausted. */
FX_API char *JsonEncodeText(const HashMap *object, int level, size_t *length);

/* Returns the value found by following count keys, given as further const char * arguments
 * outermost first, through nested objects from object. The value is borrowed from the tree.
 * Null when object is null, count is 0, a key is missing, or a key before the last leads to
 * something that is not an object. A key is one member name: dots and slashes are ordinary
 * characters. */
FX_API JsonValue *JsonGet(const HashMap *object, size_t count, ...);
/* Stores value under the path of count keys (further const char * arguments, outermost first)
 * from object, creating the missing objects on the way; the tree then owns value. Returns the
 * value that was stored under the last key before, now the caller's, or null. A path through
 * a value that is not an object fails, and so do null arguments and a count of 0: value is
 * then not stored and stays the caller's; objects this call created on the way stay in the
 * tree. Since null also follows a successful store under a new key, failures set errno
 * (EINVAL for the arguments and the path, ENOMEM when memory is exhausted) and success
 * leaves errno alone: clear errno first to tell them apart, or look value up with JsonGet. */
FX_API JsonValue *JsonSet(HashMap *object, JsonValue *value, size_t count, ...);
/* Merges from into into, recursively: a key missing from into gets a copy of from's value;
 * where both values are objects they are merged by the same rules; otherwise into's value is
 * released and replaced by a copy of from's (arrays are replaced whole, and a JSON null
 * replaces the value, it does not remove the key). Keys only into has stay. from is only read
 * and shares nothing with into afterwards. A null into or from does nothing; when memory runs
 * out the merge is partial, and a value whose copy failed is left as it was. */
FX_API void JsonMerge(HashMap *into, const HashMap *from);

FX_END_DECLS

#endif
