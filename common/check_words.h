#pragma once

// The checker's verdicts on a stream, as blockcheck prints them and the harness and
// the tests read them: one copy, so that a verdict cannot be printed one way and
// read another.

// The whole stream arrived, every byte as the block rule says.
inline constexpr char VERDICT_EXACT[] = "ok, exact";

// Followed by the stream offset of the first byte that breaks the block rule.
inline constexpr char VERDICT_DIFFERS_AT[] = "differs at offset ";

// Followed by "N bytes, not M" (the bytes that arrived and the stream's size), or by
// "more than M bytes, not M" once the stream has run past its end.
inline constexpr char VERDICT_WRONG_LENGTH[] = "wrong length: ";
