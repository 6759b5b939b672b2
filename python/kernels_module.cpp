// The private extension module vantor._kernels: the library's batched kernels for the package's
// analyses (vantor's counts and Newton iterations call them; they are not a public interface).
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/tuple.h>

#include "kernels.hpp"
#include "responses.hpp"

namespace nb = nanobind;

namespace {

// Allocates an uninitialised buffer of size elements, never fewer than one, and wraps it as a
// one-dimensional NumPy array of shape (size,). The array's capsule frees the buffer with delete[]
// once Python drops the last reference. For size 0 one slot is allocated, but the array still
// reports shape (0,). Nothing is zeroed, so the kernel that receives the buffer must write every
// element.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> owned_array(std::size_t size) {
    T* data = new T[size > 0 ? size : 1];
    // The cleanup lambda casts back to T, so delete[] matches the new T[] above.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {size}, owner);
}

using Matrices = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Points = nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Evaluates the dense kernel at every point of lam. It checks that matrices is (m, n, n) and
// delays is (m,), allocates phase, trace and status outputs of length len(lam), runs the kernel
// without the GIL and returns the three arrays. The matrices are read in C order, so matrix k
// starts k * n * n doubles into the buffer.
auto log_derivatives(Matrices matrices, Vector delays, Points lam) {
    const std::size_t m = matrices.shape(0), n = matrices.shape(1);
    // A non-square stack such as (3, 2, 4) is rejected, with all three extents in the message,
    // before anything is allocated.
    if (matrices.shape(2) != n) {
        throw std::invalid_argument("matrices must have shape (m, n, n), got (" + std::to_string(m) +
                                    ", " + std::to_string(n) + ", " + std::to_string(matrices.shape(2)) + ")");
    }
    // Each matrix needs its own delay; m = 2 matrices with 3 delays throws here.
    if (delays.shape(0) != m) {
        throw std::invalid_argument("delays must have one entry per matrix: " + std::to_string(m) +
                                    " matrices, " + std::to_string(delays.shape(0)) + " delays");
    }
    // An empty lam is allowed: the outputs then have shape (0,) and the kernel is called with
    // count 0.
    const std::size_t count = lam.shape(0);
    auto phase = owned_array<double>(count);
    auto trace = owned_array<std::complex<double>>(count);
    auto status = owned_array<std::uint8_t>(count);
    // The view only borrows raw pointers and sizes. The argument arrays own the data and stay
    // alive for the whole call.
    const lagsys::kernels::SystemView view{matrices.data(), delays.data(), m, n};
    {
        // The GIL is released only inside this block, so other Python threads can run during the
        // kernel. It is taken back before make_tuple creates Python objects.
        nb::gil_scoped_release release;
        lagsys::kernels::log_derivatives(view, lam.data(), count, phase.data(), trace.data(),
                                         status.data());
    }
    return nb::make_tuple(phase, trace, status);
}

// Makes the same checks as log_derivatives, folded into one message, then allocates ten output
// arrays. These are phase, trace and status, six bounds or values per point, and scaled_norms with
// count * m entries. All ten are filled by one kernel call without the GIL and returned in the
// order the docstring lists.
auto verified_log_derivatives(Matrices matrices, Vector delays, Points lam) {
    const std::size_t m = matrices.shape(0), n = matrices.shape(1);
    if (matrices.shape(2) != n || delays.shape(0) != m) {
        throw std::invalid_argument("verified_log_derivatives: matrices must have shape (m, n, n), "
                                    "delays shape (m,)");
    }
    const std::size_t count = lam.shape(0);
    auto phase = owned_array<double>(count);
    auto trace = owned_array<std::complex<double>>(count);
    auto status = owned_array<std::uint8_t>(count);
    auto inverse_bound = owned_array<double>(count);
    auto derivative_bound = owned_array<double>(count);
    auto phase_error = owned_array<double>(count);
    auto trace_bound = owned_array<double>(count);
    auto log_det_below = owned_array<double>(count);
    auto norm_above = owned_array<double>(count);
    // count * m entries in one flat array, e.g. 30 points of a two-matrix system give 60.
    auto scaled_norms = owned_array<double>(count * m);
    const lagsys::kernels::SystemView view{matrices.data(), delays.data(), m, n};
    {
        nb::gil_scoped_release release;
        lagsys::kernels::verified_log_derivatives(view, lam.data(), count, phase.data(), trace.data(),
                                                  status.data(), inverse_bound.data(),
                                                  derivative_bound.data(), phase_error.data(),
                                                  trace_bound.data(), log_det_below.data(), norm_above.data(),
                                                  scaled_norms.data());
    }
    return nb::make_tuple(phase, trace, status, inverse_bound, derivative_bound, phase_error, trace_bound,
                          log_det_below, norm_above, scaled_norms);
}

// Returns one double from the kernel. norms supplies one value per matrix (shape (m,)), alongside
// the delays and the real abscissa r.
double modulus_bound(Matrices matrices, Vector norms, Vector delays, double r) {
    const std::size_t m = matrices.shape(0), n = matrices.shape(1);
    if (matrices.shape(2) != n || norms.shape(0) != m || delays.shape(0) != m) {
        throw std::invalid_argument("modulus_bound: matrices must have shape (m, n, n), norms and "
                                    "delays shape (m,)");
    }
    const lagsys::kernels::SystemView view{matrices.data(), delays.data(), m, n};
    // The release lasts to the end of the function. That works only because nothing after it
    // touches a Python object: the returned double is converted after the GIL is reacquired on
    // return. Any Python work added below this line would need its own scope.
    nb::gil_scoped_release release;
    return lagsys::kernels::modulus_bound(view, norms.data(), r);
}

using ComplexMatrix = nb::ndarray<const std::complex<double>, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using ComplexVector = nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Low-rank form: T is n × n, U and V are n × r, and delays has one entry per rank column, so r may
// be 0 with an empty delays array. The rest mirrors log_derivatives: three per-point outputs
// filled by one kernel call without the GIL.
auto low_rank_log_derivatives(ComplexMatrix T, ComplexMatrix U, ComplexMatrix V, Vector delays, Points lam) {
    // Here r is the rank, taken from U's second extent, and n comes from T.
    const std::size_t n = T.shape(0), r = U.shape(1);
    if (T.shape(1) != n || U.shape(0) != n || V.shape(0) != n || V.shape(1) != r || delays.shape(0) != r) {
        throw std::invalid_argument("low_rank_log_derivatives: T must have shape (n, n), U and V (n, r), "
                                    "delays (r,)");
    }
    const std::size_t count = lam.shape(0);
    auto phase = owned_array<double>(count);
    auto trace = owned_array<std::complex<double>>(count);
    auto status = owned_array<std::uint8_t>(count);
    // The field order (T, U, V, delays, n, r) must match LowRankView's declaration, as aggregate
    // initialisation binds by position.
    const lagsys::kernels::LowRankView view{T.data(), U.data(), V.data(), delays.data(), n, r};
    {
        nb::gil_scoped_release release;
        lagsys::kernels::low_rank_log_derivatives(view, lam.data(), count, phase.data(), trace.data(),
                                                  status.data());
    }
    return nb::make_tuple(phase, trace, status);
}

// Copies the first rows * cols entries of values into a fresh buffer and returns it as a C-order
// (rows, cols) NumPy array that owns that buffer. values must hold at least rows * cols entries.
// With rows * cols = 0 nothing is read and one unused slot is allocated.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> owned_matrix(const std::vector<T>& values, std::size_t rows,
                                                    std::size_t cols) {
    T* data = new T[rows * cols > 0 ? rows * cols : 1];
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows * cols), data);
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {rows, cols}, owner);
}

using RealMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Indices = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IndexMatrix = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// One binding for the complex and the real kernel: Scalar is the arrays' element type.
template <typename Scalar, typename MatrixArg, typename VectorArg>
nb::tuple run_compact_arnoldi(Matrices matrices, MatrixArg rows, MatrixArg R, VectorArg r, Scalar sigma,
                              Vector start, std::size_t steps) {
    // N is the collocation size taken from R, and rows carries N + 1 columns per matrix. For m = 2
    // and N = 4 the shapes must be rows (2, 5), R (4, 4), r (4,) and start (n,).
    const std::size_t m = matrices.shape(0), n = matrices.shape(1), N = R.shape(0);
    if (matrices.shape(2) != n || R.shape(1) != N || r.shape(0) != N || rows.shape(0) != m ||
        rows.shape(1) != N + 1 || start.shape(0) != n) {
        throw std::invalid_argument("compact_arnoldi: matrices must have shape (m, n, n), rows (m, N + 1), "
                                    "R (N, N), r (N,) and start (n,)");
    }
    // steps fixes H's shape below, so steps = 3 always gives a 4 × 3 H. A value of 0, or anything
    // above 100000, is refused before the kernel runs.
    if (steps == 0 || steps > 100000) {
        throw std::invalid_argument("compact_arnoldi: steps must be in [1, 100000], got " + std::to_string(steps));
    }
    // The delays pointer is nullptr, so this path takes only the matrices and sizes from the view.
    const lagsys::kernels::SystemView view{matrices.data(), nullptr, m, n};
    const lagsys::kernels::BasicCollocationView<Scalar> collocation{rows.data(), R.data(), r.data(), N};
    // Declared outside the released block so the result can still be read once the GIL is back.
    lagsys::kernels::BasicCompactArnoldi<Scalar> result;
    {
        nb::gil_scoped_release release;
        result = lagsys::kernels::compact_arnoldi(view, collocation, sigma, start.data(), steps);
    }
    // When the shifted combination is exactly singular, the three arrays are 0 × 0 and the flag is
    // True. The explicit <Scalar> is needed because an empty braced list cannot deduce T.
    if (result.singular) {
        return nb::make_tuple(owned_matrix<Scalar>({}, 0, 0), owned_matrix<Scalar>({}, 0, 0),
                              owned_matrix<Scalar>({}, 0, 0), true);
    }
    // H always has steps + 1 rows and steps columns. The coefficient block has result.done rows
    // and result.p columns, and U is n × result.p. Each result vector must hold at least as many
    // entries as its shape needs.
    return nb::make_tuple(owned_matrix(result.H, steps + 1, steps),
                          owned_matrix(result.first, result.done, result.p),
                          owned_matrix(result.U, n, result.p), false);
}

// Complex entry point: Scalar is deduced as std::complex<double> from sigma, so rows, R and r must
// be complex arrays.
nb::tuple compact_arnoldi(Matrices matrices, ComplexMatrix rows, ComplexMatrix R, ComplexVector r,
                          std::complex<double> sigma, Vector start, std::size_t steps) {
    return run_compact_arnoldi(matrices, rows, R, r, sigma, start, steps);
}

// Real entry point: Scalar is double, so every array is real and the arithmetic stays real.
nb::tuple compact_arnoldi_real(Matrices matrices, RealMatrix rows, RealMatrix R, Vector r, double sigma,
                               Vector start, std::size_t steps) {
    return run_compact_arnoldi(matrices, rows, R, r, sigma, start, steps);
}

// Passes the array length as n, so an empty array counts as a permutation of nothing. The kernel's
// std::invalid_argument reaches Python as ValueError through nanobind's exception translation.
int permutation_parity(nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> perm) {
    return lagsys::kernels::permutation_parity(perm.data(), perm.shape(0));
}

// Copies size doubles, so the Problem owns its data independently of the NumPy buffers while the
// GIL is released.
std::vector<double> flat(const double* data, std::size_t size) { return std::vector<double>(data, data + size); }

// Copies every input into a responses::Problem and checks the shapes that the dense terms, the
// sparse terms and the projection need. It then integrates at the requested times without the GIL
// and returns the states with the step statistics.
nb::tuple simulate(Matrices state_matrices, Vector state_delays, Matrices input_matrices, Vector input_delays,
                   Vector history_times, RealMatrix history_values, Vector initial, Vector input_times,
                   RealMatrix input_values, Vector impulse_times, RealMatrix impulse_values, Vector times,
                   double rtol, double atol, double max_step, IndexMatrix sparse_starts, Indices sparse_columns,
                   Vector sparse_values, Vector sparse_delays, RealMatrix projection, std::size_t max_steps, bool smooth_history, bool stiff) {
    lagsys::responses::Problem pr;
    // n comes from the state matrices (K, n, n), and the input count from input_matrices (L, n,
    // inputs).
    pr.n = state_matrices.shape(1);
    pr.inputs = input_matrices.shape(2);
    // History rows must have n values, and input and impulse rows one value per input; any
    // mismatch stops before copying.
    if (state_matrices.shape(2) != pr.n || input_matrices.shape(1) != pr.n ||
        history_values.shape(1) != pr.n || input_values.shape(1) != pr.inputs ||
        impulse_values.shape(1) != pr.inputs) {
        throw std::invalid_argument("simulate: the arrays' shapes do not fit");
    }
    // The arrays are C-contiguous, so each copy is in row-major order, e.g. state matrix k starts
    // at k * n * n.
    pr.state_matrices = flat(state_matrices.data(), state_matrices.size());
    pr.state_delays = flat(state_delays.data(), state_delays.size());
    pr.input_matrices = flat(input_matrices.data(), input_matrices.size());
    pr.input_delays = flat(input_delays.data(), input_delays.size());
    pr.history_times = flat(history_times.data(), history_times.size());
    pr.history_values = flat(history_values.data(), history_values.size());
    pr.initial = flat(initial.data(), initial.size());
    pr.input_times = flat(input_times.data(), input_times.size());
    pr.input_values = flat(input_values.data(), input_values.size());
    pr.impulse_times = flat(impulse_times.data(), impulse_times.size());
    pr.impulse_values = flat(impulse_values.data(), impulse_values.size());
    pr.rtol = rtol;
    pr.atol = atol;
    pr.max_step = max_step;
    pr.max_steps = max_steps;
    pr.smooth_history = smooth_history;
    pr.stiff = stiff;
    // Sparse terms: row k of sparse_starts holds matrix k's row starts into the shared columns
    // and values.
    const std::size_t sparse_count = sparse_starts.shape(0);
    // sparse_starts may be (0, anything) when there are no sparse terms, since its width is
    // checked only for K > 0. Columns and values must pair one to one.
    if (sparse_delays.shape(0) != sparse_count || (sparse_count > 0 && sparse_starts.shape(1) != pr.n + 1) ||
        sparse_columns.shape(0) != sparse_values.shape(0)) {
        throw std::invalid_argument("simulate: the sparse arrays' shapes do not fit");
    }
    pr.sparse_delays = flat(sparse_delays.data(), sparse_count);
    for (std::size_t k = 0; k < sparse_count; ++k) {
        // Row k of the (K, n + 1) index array starts k * (n + 1) entries in.
        const std::int64_t* starts = sparse_starts.data() + k * (pr.n + 1);
        const std::int64_t first = starts[0], last = starts[pr.n];
        // Only the first and last start are checked: the slice [first, last) must lie inside the
        // shared columns and values.
        if (first < 0 || last < first || static_cast<std::size_t>(last) > sparse_columns.shape(0)) {
            throw std::invalid_argument("simulate: a sparse matrix's row starts leave its entries");
        }
        lagsys::responses::SparseMatrix S;
        // Rebases the starts so each matrix indexes its own copied slice. For example, starts [5,
        // 7, 9] with n = 2 become [0, 2, 4], and entries 5 to 8 are copied.
        for (std::size_t r = 0; r <= pr.n; ++r) S.row_starts.push_back(starts[r] - first);
        S.columns.assign(sparse_columns.data() + first, sparse_columns.data() + last);
        S.values.assign(sparse_values.data() + first, sparse_values.data() + last);
        pr.sparse_matrices.push_back(std::move(S));
    }
    // A projection with zero rows means no projection, and its column count is then not checked.
    if (projection.shape(0) > 0 && projection.shape(1) != pr.n) {
        throw std::invalid_argument("simulate: the projection must have n columns");
    }
    pr.projection_rows = projection.shape(0);
    pr.projection = flat(projection.data(), projection.size());
    const std::size_t count = times.shape(0);
    // Each output row holds P x when a projection is given, and the full state otherwise. For
    // example, 10 times with n = 3 and no projection give a 10 × 3 result.
    const std::size_t width = pr.projection_rows > 0 ? pr.projection_rows : pr.n;
    std::vector<double> states(count * width);
    lagsys::responses::Stats stats;
    {
        nb::gil_scoped_release release;
        // The integrator writes count * width doubles into states and returns its counters.
        stats = lagsys::responses::simulate(pr, times.data(), count, states.data());
    }
    // states is copied into a NumPy-owned matrix because the vector is freed on return; the
    // statistics follow as plain Python values.
    return nb::make_tuple(owned_matrix(states, count, width), stats.steps, stats.rejected, stats.evaluations,
                          stats.breaking_points, stats.largest_error);
}

}  // namespace

// Each def lists its nb::arg names in the bound function's parameter order, because nanobind pairs
// them by position. Callers may then pass the arguments by keyword.
NB_MODULE(_kernels, m) {
    m.doc() = "Batched numerical kernels of vantor's analyses (private).";
    m.def("log_derivatives", &log_derivatives, nb::arg("matrices"), nb::arg("delays"), nb::arg("lam"),
          "At each point lam[i]: arg det Delta(lam[i]), the logarithmic derivative trace(Delta^-1 "
          "Delta') and a status (0 regular, 1 exactly singular, 2 non-finite Delta), for matrices of "
          "shape (m, n, n) and delays of shape (m,), without the GIL.");
    m.def("verified_log_derivatives", &verified_log_derivatives, nb::arg("matrices"), nb::arg("delays"),
          nb::arg("lam"),
          "log_derivatives with rigorous bounds, of Delta balanced by a diagonal similarity at each "
          "point: (phase, trace, status, inverse_bound, derivative_bound, phase_error, "
          "trace_bound, log_det_below, norm_above, scaled_norms), inverse_bound >= ||B^-1||_F, "
          "derivative_bound >= ||B^-1 B'||_2, phase_error >= |phase - arg det Delta|, trace_bound "
          ">= |trace(B^-1 B')|, log_det_below <= log |det Delta|, norm_above >= ||B||_F and "
          "scaled_norms (count * m) >= the balanced ||A_k||_F (inf, or -inf, where no bound holds).");
    m.def("modulus_bound", &modulus_bound, nb::arg("matrices"), nb::arg("norms"), nb::arg("delays"),
          nb::arg("r"),
          "min(sum_k norms_k exp(-r h_k), rho(sum_k |A_k| exp(-r h_k))): a bound on the moduli of "
          "the roots right of r.");
    m.def("low_rank_log_derivatives", &low_rank_log_derivatives, nb::arg("T"), nb::arg("U"), nb::arg("V"),
          nb::arg("delays"), nb::arg("lam"),
          "log_derivatives of lambda I - T - U diag(exp(-lambda delays)) V^H (T upper triangular, U "
          "and V of shape (n, r)) in O(n^2 r) per point; status 3 where lambda is a diagonal entry of T.");
    // compact_arnoldi and compact_arnoldi_real share run_compact_arnoldi and differ only in the
    // element type of rows, R, r and sigma.
    m.def("compact_arnoldi", &compact_arnoldi, nb::arg("matrices"), nb::arg("rows"), nb::arg("R"),
          nb::arg("r"), nb::arg("sigma"), nb::arg("start"), nb::arg("steps"),
          "Arnoldi on the shifted and inverted Chebyshev collocation of a dense system in compact "
          "form, without the GIL: (H of shape (steps + 1, steps), the first coefficients (done, p), "
          "U of shape (n, p), singular); the steps taken are the rows of the second. singular is "
          "True (and the arrays empty) when sum_k c_k A_k - sigma I is exactly singular.");
    m.def("compact_arnoldi_real", &compact_arnoldi_real, nb::arg("matrices"), nb::arg("rows"), nb::arg("R"),
          nb::arg("r"), nb::arg("sigma"), nb::arg("start"), nb::arg("steps"),
          "compact_arnoldi for a real shift about a real centre (rows, R and r real), in real "
          "arithmetic: the same tuple with real arrays.");
    // Twenty-three names, one per parameter of simulate, in the same order.
    m.def("simulate", &simulate, nb::arg("state_matrices"), nb::arg("state_delays"), nb::arg("input_matrices"),
          nb::arg("input_delays"), nb::arg("history_times"), nb::arg("history_values"), nb::arg("initial"),
          nb::arg("input_times"), nb::arg("input_values"), nb::arg("impulse_times"), nb::arg("impulse_values"),
          nb::arg("times"), nb::arg("rtol"), nb::arg("atol"), nb::arg("max_step"), nb::arg("sparse_starts"),
          nb::arg("sparse_columns"), nb::arg("sparse_values"), nb::arg("sparse_delays"), nb::arg("projection"),
          nb::arg("max_steps"), nb::arg("smooth_history"), nb::arg("stiff"),
          "x' = sum_k A_k x(t - h_k) + sum_l B_l u(t - g_l) integrated (Dormand-Prince 5(4), steps "
          "within the smallest delay and onto the breaking points) without the GIL: (states at the "
          "times, shape (count, n), or P x with P = projection (p, n) when p > 0; steps; rejected; evaluations; breaking points; the largest "
          "accepted local error in units of the tolerance). u is linear between its samples, 0 "
          "before the first and held after the last; impulses make x jump by B_l v at s + g_l. More "
          "state terms in compressed sparse rows: row k of sparse_starts (K, n + 1) holds the row "
          "starts of the matrix with delay sparse_delays[k] into sparse_columns and sparse_values. "
          "RuntimeError past max_steps steps (0: no limit). smooth_history: the history samples are "
          "of a smooth function, interpolated by cubics through the four nearest (no kinks). stiff: "
          "an L-stable SDIRK method of order 4, implicit in the undelayed terms.");
    m.def("permutation_parity", &permutation_parity, nb::arg("perm"),
          "The parity (0 even, 1 odd) of a permutation of 0..n-1 given as int64 entries; "
          "ValueError when perm is not one.");
}
