// Builds the benchmarks' precompiled header; it has no code of its own.
