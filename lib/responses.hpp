// Time responses of linear systems with constant delays, for the package vantor's responses:
//
//   x'(t) = sum_k A_k x(t - h_k) + sum_l B_l u(t - g_l),   t in [0, t_end],
//   x(t) = phi(t) for t < 0,   x(0) = x0,
//
// with u piecewise linear through samples (zero before the first, held after the last) and Dirac
// impulses in u, which make x jump by B_l v at t = s + g_l. Integrated by the Dormand-Prince
// pair 5(4) with local error control, its quartic continuous extension giving the delayed values;
// each step stays within the smallest positive delay (so every delayed value is already known)
// and lands exactly on the breaking points, where the jumps of u, of phi at 0 and of the
// impulses, and the kinks of u and phi, make x or its derivatives discontinuous after 0..5 delays.
// For stiff A_0 (modes far faster than the delays), an L-stable SDIRK method of order 4 with a
// cubic Hermite continuous extension instead, implicit in A_0 only: the delayed terms are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lagsys::responses {

// An n x n matrix in compressed sparse rows.
struct SparseMatrix {
    std::vector<std::int64_t> row_starts;  // n + 1
    std::vector<std::int64_t> columns;     // one per stored entry, in [0, n)
    std::vector<double> values;
};

// The problem as flat row-major arrays.
struct Problem {
    std::size_t n = 0;                    // states
    std::size_t inputs = 0;               // r, the entries of u
    std::vector<double> state_matrices;   // K x n x n: A_k
    std::vector<double> state_delays;     // K: h_k >= 0
    std::vector<SparseMatrix> sparse_matrices;  // more state terms, never made dense
    std::vector<double> sparse_delays;          // one per sparse matrix, >= 0
    std::vector<double> input_matrices;   // L x n x r: B_l
    std::vector<double> input_delays;     // L: g_l >= 0
    std::vector<double> history_times;    // H increasing, <= 0 (none: phi = x0)
    std::vector<double> history_values;   // H x n, phi linear between them, constant before
    bool smooth_history = false;          // samples of a smooth phi: cubic through the four
                                          // nearest, and no kinks to step onto
    std::vector<double> initial;          // n: x(0)
    std::vector<double> input_times;      // U increasing
    std::vector<double> input_values;     // U x r
    std::vector<double> impulse_times;    // J
    std::vector<double> impulse_values;   // J x r
    double rtol = 1e-8;
    double atol = 1e-10;
    double max_step = 0.0;                // 0: no bound but the smallest positive delay
    std::size_t max_steps = 0;            // accepted and rejected; 0: no limit
    bool stiff = false;                   // the implicit method (SDIRK of order 4) for stiff A_0
    std::vector<double> projection;       // P x n: when given, P x is written instead of x
    std::size_t projection_rows = 0;
};

struct Stats {
    std::size_t steps = 0;
    std::size_t rejected = 0;
    std::size_t evaluations = 0;          // of the right-hand side
    std::size_t breaking_points = 0;
    double largest_error = 0.0;           // the largest accepted local error, in units of tolerance
};

// x (or P x) at each of `count` requested times (increasing, in [0, t_end] with t_end the last
// one), into states (count x n, or count x P's rows, row-major); at a jump (an impulse), the
// value after it. The memory besides the output is that of the steps within the largest delay.
// Throws std::runtime_error when the steps fall to rounding level or exceed max_steps (a stiff
// system: a mode far faster than the time span). Throws
// std::invalid_argument for inconsistent sizes, negative delays, non-finite data, times that do
// not increase or rtol, atol not positive.
Stats simulate(const Problem& problem, const double* times, std::size_t count, double* states);

}  // namespace lagsys::responses
