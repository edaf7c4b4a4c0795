// Eight coordinates at a time with AVX-512F: loads and stores of the chunks
// of a point's coordinates 0..m-1.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include "capacities.h"

// Whether whole eight-wide chunks may be loaded and stored past coordinate
// m - 1, to the end of the last chunk: every point a lane fit keeps (a row
// of a Simplex, an array of MAX_PARAMETERS) has room for them unless m is
// within 8 of MAX_PARAMETERS. A load of a place that a masked store has just
// written cannot take its data from the store and waits for it to reach the
// cache; whole chunks keep that stall out of every move.
inline bool whole_chunks(int m) { return ((m + 7) & ~7) <= MAX_PARAMETERS; }

// The mask of coordinates j..m-1 within the chunk that starts at j.
inline __mmask8 chunk_mask(int m, int j) {
    return static_cast<__mmask8>(m - j >= 8 ? 0xFFu : 0xFFu >> (8 - (m - j)));
}

// Coordinates outside the mask load as whatever is there, or as 0 when the
// chunk cannot be loaded whole; only masked arithmetic may use them.
__attribute__((target("avx512f"))) inline __m512d load_chunk(const double* p, __mmask8 k,
                                                             bool whole) {
    return whole ? _mm512_loadu_pd(p) : _mm512_maskz_loadu_pd(k, p);
}

// Stores the coordinates in the mask; a whole chunk stores 0 past them.
__attribute__((target("avx512f"))) inline void store_chunk(double* p, __mmask8 k, __m512d v,
                                                           bool whole) {
    if (whole) {
        _mm512_storeu_pd(p, _mm512_maskz_mov_pd(k, v));
    } else {
        _mm512_mask_storeu_pd(p, k, v);
    }
}
#endif
