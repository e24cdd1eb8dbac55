#!/usr/bin/env bash
# scripts/check-thread-local.sh on small programs built here: one with a
# small thread-local block passes, one whose buffer stays per thread on the
# heap passes, and each planted large thread-local buffer fails with the
# line that names it.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clean=$work/clean
mkdir -p "$clean"
cat >"$clean/main.cpp" <<'CPP'
#include <array>
#include <memory>
thread_local int counter;
// A large per-thread buffer made at a thread's first use, off the block.
unsigned char* scratch() {
    thread_local const std::unique_ptr<std::array<unsigned char, 65536>> bytes =
        std::make_unique<std::array<unsigned char, 65536>>();
    return bytes->data();
}
int main(int argc, char**) { return scratch()[argc] + ++counter; }
CPP

. "$(dirname "$0")/planted_faults.sh"
# The block's size depends on the compiler's layout: it reads as N here.
run_check() {
  local rc=0 out
  out=$(c++ -std=c++20 -O1 -o "$1/program" "$1"/*.cpp 2>&1 && bash "$script" "$1/program" 2>&1) || rc=$?
  sed -E 's/ is [0-9]+ bytes/ is N bytes/' <<<"$out"
  return $rc
}

# planted NAME SOURCE: one more source file of the program.
planted() {
  printf '#include <array>\n%s\n' "$2" >"extra_$1.cpp"
}
export -f planted
above="above the bound (16384 bytes): a library thread with a small stack (SDL's audio thread has 64 KiB) cannot start"

check clean 0 "check-thread-local: the static thread-local block of $work/case_clean/program is N bytes, within the bound (16384 bytes)" true
check global_buffer 1 "    20000  pieces::bytes" \
  planted a 'namespace pieces { thread_local std::array<char, 20000> bytes; } char touch(int i) { return pieces::bytes[i]; }'
# A buffer inside a function: its demangled name holds spaces.
check function_buffer 1 "    65536  hash(unsigned long)::bytes" \
  planted b 'unsigned char hash(unsigned long i) { thread_local std::array<unsigned char, 65536> bytes; bytes[i] = 1; return bytes[i / 2]; }'
# Objects that pass the bound only together: the block's size is named.
check many_small 1 "check-thread-local: the static thread-local block of $work/case_many_small/program is N bytes, $above" \
  planted c 'thread_local std::array<long, 1024> one, two; long touch(int i) { return one[i] + two[i]; }'

finish check-thread-local
