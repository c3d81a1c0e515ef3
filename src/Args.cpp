// Single-letter option parsing over an Array of arguments, with the position in the caller's
// state.
#include <Fendralix/Args.h>
#include <Fendralix/Array.h>
#include <Fendralix/Log.h>

#include <cstring>

namespace {

// Letters and digits of the POSIX locale, whatever setlocale chose.
bool IsAlphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

const char *ArgumentAt(const Array *args, int index)
{
    return index < 0 ? nullptr
                     : static_cast<const char *>(ArrayGet(args, static_cast<size_t>(index)));
}

// Moves past the option character just read, to the next argument after the last one.
void StepPast(ArgParseState *state, const char *argument)
{
    state->optPos++;
    if (argument[state->optPos] == '\0') {
        state->optInd++;
        state->optPos = 1;
    }
}

// Whether optPos lies on a character of argument, without reading past its end.
bool PositionInside(const char *argument, int position)
{
    return position >= 1 &&
           strnlen(argument, static_cast<size_t>(position) + 1) > static_cast<size_t>(position);
}

}  // namespace

extern "C" {

void ArgParseStateInit(ArgParseState *state)
{
    if (state) {
        state->optInd = 1;
        state->optErr = 1;
        state->optOpt = 0;
        state->optArg = nullptr;
        state->optPos = 1;
    }
}

int ArgParse(ArgParseState *state, const Array *args, const char *options)
{
    if (!state || !args || !options) {
        return -1;
    }
    auto *argument = const_cast<char *>(ArgumentAt(args, state->optInd));
    if (!argument) {
        return -1;
    }
    if (strcmp(argument, "--") == 0) {
        state->optInd++;
        return -1;
    }
    if (argument[0] != '-' || !IsAlphanumeric(argument[1])) {
        return -1;
    }
    if (!PositionInside(argument, state->optPos)) {
        state->optPos = 1;  // the caller moved optInd by hand
    }

    bool quiet = options[0] == ':';
    bool report = state->optErr && !quiet;
    char c = argument[state->optPos];
    state->optOpt = static_cast<unsigned char>(c);
    const char *accepted = c == ':' ? nullptr : strchr(quiet ? options + 1 : options, c);
    if (!accepted) {
        if (report) {
            Log(LOG_ERR, "Illegal option: %c", c);
        }
        StepPast(state, argument);
        return '?';
    }
    if (accepted[1] != ':') {
        StepPast(state, argument);
        return static_cast<unsigned char>(c);
    }
    if (argument[state->optPos + 1] != '\0') {
        state->optArg = argument + state->optPos + 1;
        state->optInd++;
        state->optPos = 1;
        return static_cast<unsigned char>(c);
    }
    if (auto *next = const_cast<char *>(ArgumentAt(args, state->optInd + 1))) {
        state->optArg = next;
        state->optInd += 2;
        state->optPos = 1;
        return static_cast<unsigned char>(c);
    }
    if (report) {
        Log(LOG_ERR, "Option requires an argument: %c", c);
    }
    StepPast(state, argument);
    return quiet ? ':' : '?';
}

}  // extern "C"
