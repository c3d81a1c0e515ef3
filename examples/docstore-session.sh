#!/bin/sh
# A short session with docstore against a fresh directory: each command is shown with its
# input, its output and its exit status. Usage: docstore-session.sh TOOL DIRECTORY
tool=$1
dir=$2
rm -rf "$dir"

# run INPUT ARGUMENTS...: runs the tool with INPUT on standard input ("-" for none).
run() {
    input=$1
    shift
    if [ "$input" = "-" ]; then
        printf '\n$ docstore -d %s %s\n' "$dir" "$*"
        "$tool" -d "$dir" "$@" </dev/null 2>&1
    else
        printf "\n\$ echo '%s' | docstore -d %s %s\n" "$input" "$dir" "$*"
        printf '%s\n' "$input" | "$tool" -d "$dir" "$@" 2>&1
    fi
    echo "(exit status $?)"
}

run '{"name": "Alice Smith", "age": 41, "roles": ["admin"]}' put users alice.smith
run '{"name": "Bob", "age": 35}' put users bob
run - get users alice.smith
run - list users
run '{"age": 36, "address": {"city": "Lyon"}}' merge users bob
run - get users bob
printf '\nStored as one compact JSON object per file:\n'
for file in "$dir"/users/*.json; do
    printf '%s: %s\n' "$file" "$(cat "$file")"
done
run - delete users alice.smith
run - list users
printf '\nAnd what failure looks like:\n'
run '{"name": "Carol",' put users carol
run - get users alice.smith
run '{"age": 37}' merge users nobody
printf '\n(another program leaves %s/users/dave.json half-written)\n' "$dir"
printf '{"name": "Dave"' >"$dir/users/dave.json"
run - get users dave
run - rename users bob
