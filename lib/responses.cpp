#include "responses.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <Eigen/Dense>
#include <Eigen/Sparse>

namespace lagsys::responses {

namespace {

using Vector = Eigen::VectorXd;
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMatrix>;

// The Dormand-Prince pair 5(4): nodes, stages, weights of the fifth-order solution, the
// difference to the embedded fourth-order one, and the quartic dense output (Shampine's).
constexpr std::array<double, 7> c = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0, 1.0};
constexpr double a[6][5] = {
    {0, 0, 0, 0, 0},
    {1.0 / 5, 0, 0, 0, 0},
    {3.0 / 40, 9.0 / 40, 0, 0, 0},
    {44.0 / 45, -56.0 / 15, 32.0 / 9, 0, 0},
    {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729, 0},
    {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656}};
constexpr std::array<double, 6> b = {35.0 / 384, 0.0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84};
constexpr std::array<double, 7> e = {-71.0 / 57600, 0.0, 71.0 / 16695, -71.0 / 1920, 17253.0 / 339200,
                                     -22.0 / 525, 1.0 / 40};
constexpr double p[7][4] = {
    {1.0, -8048581381.0 / 2820520608, 8663915743.0 / 2820520608, -12715105075.0 / 11282082432},
    {0, 0, 0, 0},
    {0, 131558114200.0 / 32700410799, -68118460800.0 / 10900136933, 87487479700.0 / 32700410799},
    {0, -1754552775.0 / 470086768, 14199869525.0 / 1410260304, -10690763975.0 / 1880347072},
    {0, 127303824393.0 / 49829197408, -318862633887.0 / 49829197408, 701980252875.0 / 199316789632},
    {0, -282668133.0 / 205662961, 2019193451.0 / 616988883, -1453857185.0 / 822651844},
    {0, 40617522.0 / 29380423, -110615467.0 / 29380423, 69997945.0 / 29380423}};

// The SDIRK method of order 4 with gamma = 1/4 (Hairer and Wanner, stiffly accurate: b is the
// last row of its matrix), and the weights of its embedded method of order 3.
constexpr double sdirk_gamma = 0.25;
constexpr std::array<double, 5> sdirk_c = {0.25, 0.75, 11.0 / 20, 0.5, 1.0};
constexpr double sdirk_a[5][4] = {
    {0, 0, 0, 0},
    {0.5, 0, 0, 0},
    {17.0 / 50, -1.0 / 25, 0, 0},
    {371.0 / 1360, -137.0 / 2720, 15.0 / 544, 0},
    {25.0 / 24, -49.0 / 48, 125.0 / 16, -85.0 / 12}};
constexpr std::array<double, 5> sdirk_b = {25.0 / 24, -49.0 / 48, 125.0 / 16, -85.0 / 12, 0.25};
constexpr std::array<double, 5> sdirk_bhat = {59.0 / 48, -17.0 / 96, 225.0 / 32, -85.0 / 12, 0.0};

// How many delays after its source a discontinuity is still stepped onto: a jump in x' (or u)
// makes x^(k+1) jump k delays later, beyond the reach of a fifth-order step after five; a kink
// of u or phi is one order smoother.
constexpr int jump_levels = 6;
constexpr int kink_levels = 4;
// A step shorter than this (relative to max(1, t)) means the tolerances are out of reach.
constexpr double min_step_factor = 1e-13;
// Breaking points closer than this (relative to max(1, t)) are one point.
constexpr double merge_tolerance = 1e-13;
// More breaking points than this stop the propagation at the current level.
constexpr std::size_t max_breaking_points = 2'000'000;

enum class Side { left, right };

// out += M v for a row-major rows x cols M. Eigen's general kernel costs more in set-up than a
// small product takes, so short rows are summed here, four partial sums at a time.
void add_product(const double* M, const double* v, Eigen::Index rows, Eigen::Index cols, double* out) {
    if (cols >= 32) {
        Eigen::Map<Vector>(out, rows).noalias() += ConstMap(M, rows, cols) * Eigen::Map<const Vector>(v, cols);
        return;
    }
    for (Eigen::Index r = 0; r < rows; ++r) {
        const double* row = M + r * cols;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        Eigen::Index j = 0;
        for (; j + 4 <= cols; j += 4) {
            s0 += row[j] * v[j];
            s1 += row[j + 1] * v[j + 1];
            s2 += row[j + 2] * v[j + 2];
            s3 += row[j + 3] * v[j + 3];
        }
        for (; j < cols; ++j) s0 += row[j] * v[j];
        out[r] += (s0 + s1) + (s2 + s3);
    }
}

// The accepted steps within the largest delay, oldest first, in a ring that doubles when full:
// step i is x(t0 + s h) = x0 + h s (q1 + s (q2 + s (q3 + s q4))), s in [0, 1], h = t1 - t0.
class StepRing {
public:
    explicit StepRing(std::size_t n) : n_(n) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double t0(std::size_t i) const { return t0_[slot(i)]; }
    double t1(std::size_t i) const { return t1_[slot(i)]; }

    // Room for one more step at the back: its x0 and q1..q4, n each.
    double* push(double t0, double t1) {
        if (size_ == capacity_) grow();
        const std::size_t j = slot(size_++);
        t0_[j] = t0;
        t1_[j] = t1;
        return data_.data() + j * 5 * n_;
    }

    void pop_front() {
        head_ = (head_ + 1) % capacity_;
        --size_;
    }

    // x(tau) from step i into out.
    void evaluate(std::size_t i, double tau, double* out) const {
        const std::size_t j = slot(i);
        const double h = t1_[j] - t0_[j];
        const double s = h > 0.0 ? (tau - t0_[j]) / h : 0.0;
        const double* x0 = data_.data() + j * 5 * n_;
        const double *q1 = x0 + n_, *q2 = q1 + n_, *q3 = q2 + n_, *q4 = q3 + n_;
        const double hs = h * s;
        for (std::size_t r = 0; r < n_; ++r) out[r] = x0[r] + hs * (q1[r] + s * (q2[r] + s * (q3[r] + s * q4[r])));
    }

    // The first step whose t0 is > tau (right) or >= tau (left), as in std::upper/lower_bound.
    std::size_t bound(double tau, Side side) const {
        std::size_t lo = 0, hi = size_;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const double v = t0(mid);
            if (side == Side::right ? v <= tau : v < tau) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

private:
    std::size_t slot(std::size_t i) const { return (head_ + i) % capacity_; }

    void grow() {
        const std::size_t capacity = std::max<std::size_t>(16, 2 * capacity_);
        std::vector<double> t0(capacity), t1(capacity), data(capacity * 5 * n_);
        for (std::size_t i = 0; i < size_; ++i) {
            const std::size_t j = slot(i);
            t0[i] = t0_[j];
            t1[i] = t1_[j];
            std::copy_n(data_.data() + j * 5 * n_, 5 * n_, data.data() + i * 5 * n_);
        }
        t0_.swap(t0);
        t1_.swap(t1);
        data_.swap(data);
        capacity_ = capacity;
        head_ = 0;
    }

    std::size_t n_;
    std::size_t capacity_ = 0, head_ = 0, size_ = 0;
    std::vector<double> t0_, t1_, data_;
};

// One state term A x(t - h): a dense row-major matrix or a sparse one.
struct Term {
    double delay;
    const double* dense;
    const SparseMatrix* sparse;
};

class Integrator {
public:
    Integrator(const Problem& pr, double t_end) : pr_(pr), n_(pr.n), t_end_(t_end), ring_(pr.n) {
        const auto N = static_cast<Eigen::Index>(n_);
        for (std::size_t k = 0; k < pr.state_delays.size(); ++k) {
            terms_.push_back({pr.state_delays[k], pr.state_matrices.data() + k * n_ * n_, nullptr});
        }
        for (std::size_t k = 0; k < pr.sparse_delays.size(); ++k) {
            terms_.push_back({pr.sparse_delays[k], nullptr, &pr.sparse_matrices[k]});
        }
        L_ = pr.input_delays.size();
        max_delay_ = 0.0;
        min_delay_ = std::numeric_limits<double>::infinity();
        for (const Term& term : terms_) {
            max_delay_ = std::max(max_delay_, term.delay);
            if (term.delay > 0.0) min_delay_ = std::min(min_delay_, term.delay);
            delays_.push_back(term.delay);
        }
        past_.resize(N);
        current_x_.resize(N);
        solved_.resize(N);
        if (pr.stiff) {
            order_ = 4.0;
            for (const Term& term : terms_) {
                if (term.delay != 0.0) continue;
                has_undelayed_ = true;
                if (term.sparse != nullptr) sparse_undelayed_ = true;
            }
        }
        u_.resize(static_cast<Eigen::Index>(pr.inputs));
        breaks_ = breaking_points();
    }

    // Integrates to t_end, writing x (or P x) at the requested times.
    Stats run(const double* times, std::size_t count, double* states) {
        Stats stats;
        stats.breaking_points = breaks_.size();
        const auto N = static_cast<Eigen::Index>(n_);
        double t = 0.0;
        Vector x = Eigen::Map<const Vector>(pr_.initial.data(), N);
        apply_impulses(0.0, x);
        current_t_ = 0.0;
        current_x_ = x;
        std::size_t next_out = 0;
        while (next_out < count && times[next_out] <= 0.0) write(states, next_out++, x.data());
        std::array<Vector, 7> k;
        for (auto& ki : k) ki.resize(N);
        rhs(0.0, x, Side::right, k[0]);
        ++stats.evaluations;
        double h = initial_step(x, k[0]);
        std::size_t next_break = static_cast<std::size_t>(
            std::upper_bound(breaks_.begin(), breaks_.end(), 0.0) - breaks_.begin());
        Vector x_new(N), stage(N), out(N);
        const double largest_step = pr_.max_step > 0.0 ? pr_.max_step : std::numeric_limits<double>::infinity();
        while (t < t_end_ && next_out < count) {
            const double target = next_break < breaks_.size() ? std::min(breaks_[next_break], t_end_) : t_end_;
            bool lands = false;
            h = std::min({h, min_delay_, largest_step});
            if (t + h >= target - 1e-14 * std::max(1.0, std::abs(target))) {
                h = target - t;
                lands = true;
            }
            if (pr_.max_steps > 0 && stats.steps + stats.rejected >= pr_.max_steps) {
                throw std::runtime_error("simulate: " + std::to_string(pr_.max_steps) + " steps reached at t = " +
                                         std::to_string(t) + " of " + std::to_string(t_end_) +
                                         ": the system is stiff (a mode far faster than the time span) or the "
                                         "time span too long");
            }
            if (!(h > 0.0) || (!lands && h < min_step_factor * std::max(1.0, std::abs(t)))) {
                throw std::runtime_error("simulate: the step size fell to rounding level at t = " + std::to_string(t) +
                                         ": the tolerances are below what double precision reaches there");
            }
            const double t_new = lands ? target : t + h;
            const double error = pr_.stiff ? stiff_step(t, h, t_new, x, k, x_new, stage, stats)
                                           : explicit_step(t, h, t_new, x, k, x_new, stage, stats);
            if (!std::isfinite(error)) throw std::runtime_error("simulate: the solution is not finite");
            if (error > 1.0) {
                ++stats.rejected;
                h *= std::max(0.2, 0.9 * std::pow(error, -1.0 / order_));
                continue;
            }
            ++stats.steps;
            stats.largest_error = std::max(stats.largest_error, error);
            double* slot = ring_.push(t, t_new);
            std::copy_n(x.data(), n_, slot);
            if (pr_.stiff) {
                // The cubic Hermite interpolant of x and x' at both ends.
                for (std::size_t r = 0; r < n_; ++r) {
                    const auto ri = static_cast<Eigen::Index>(r);
                    const double slope = (x_new[ri] - x[ri]) / h, f0 = k[0][ri], f1 = k[6][ri];
                    slot[n_ + r] = f0;
                    slot[2 * n_ + r] = 3.0 * slope - 2.0 * f0 - f1;
                    slot[3 * n_ + r] = f0 + f1 - 2.0 * slope;
                    slot[4 * n_ + r] = 0.0;
                }
            } else {
                for (std::size_t col = 0; col < 4; ++col) {
                    double* q = slot + (col + 1) * n_;
                    for (std::size_t r = 0; r < n_; ++r) {
                        const auto ri = static_cast<Eigen::Index>(r);
                        double v = 0.0;
                        for (std::size_t j = 0; j < 7; ++j) v += p[j][col] * k[j][ri];
                        q[r] = v;
                    }
                }
            }
            while (next_out < count && times[next_out] < t_new) {
                ring_.evaluate(ring_.size() - 1, times[next_out], out.data());
                write(states, next_out++, out.data());
            }
            while (ring_.size() > 1 && ring_.t1(0) < t_new - max_delay_ - 1e-12 * (1.0 + t_new)) ring_.pop_front();
            t = t_new;
            x = x_new;
            const double factor = error > 0.0 ? std::min(5.0, 0.9 * std::pow(error, -1.0 / order_)) : 5.0;
            current_t_ = t;
            if (lands && next_break < breaks_.size() && t == breaks_[next_break]) {
                ++next_break;
                apply_impulses(t, x);
                current_x_ = x;
                rhs(t, x, Side::right, k[0]);
                ++stats.evaluations;
            } else {
                current_x_ = x;
                k[0] = k[6];
            }
            while (next_out < count && times[next_out] <= t) write(states, next_out++, x.data());
            // The implicit method keeps its step (and its factors) through small increases.
            if (!pr_.stiff || factor < 1.0 || factor > 1.2) h *= factor;
        }
        while (next_out < count) write(states, next_out++, x.data());
        return stats;
    }

private:
    // The weighted RMS of a local error estimate over the tolerances.
    double error_norm(const Vector& estimate, const Vector& x, const Vector& x_new) const {
        double sum = 0.0;
        for (Eigen::Index i = 0; i < estimate.size(); ++i) {
            const double scale = pr_.atol + pr_.rtol * std::max(std::abs(x[i]), std::abs(x_new[i]));
            sum += (estimate[i] / scale) * (estimate[i] / scale);
        }
        return std::sqrt(sum / static_cast<double>(n_));
    }

    // One Dormand-Prince step from (t, x) with k[0] = x'(t): k[1..6] (k[6] = x'(t_new) from the
    // left), x_new, and the local error in units of the tolerance.
    double explicit_step(double t, double h, double t_new, const Vector& x, std::array<Vector, 7>& k,
                         Vector& x_new, Vector& stage, Stats& stats) {
        for (int s = 1; s < 6; ++s) {
            stage = x;
            for (int j = 0; j < s; ++j) stage.noalias() += (h * a[s][j]) * k[static_cast<std::size_t>(j)];
            rhs(t + c[static_cast<std::size_t>(s)] * h, stage, Side::right, k[static_cast<std::size_t>(s)]);
        }
        x_new = x;
        for (int j = 0; j < 6; ++j) x_new.noalias() += (h * b[static_cast<std::size_t>(j)]) * k[static_cast<std::size_t>(j)];
        rhs(t_new, x_new, Side::left, k[6]);
        stats.evaluations += 6;
        stage.setZero();
        for (std::size_t j = 0; j < 7; ++j) stage.noalias() += (h * e[j]) * k[j];
        return error_norm(stage, x, x_new);
    }

    // One step of the L-stable SDIRK method of order 4 (gamma = 1/4, embedded order 3, stiffly
    // accurate) on x' = A_0 x + g(t), the delayed terms and the input g known from the past:
    // each stage solves (I - h gamma A_0) k_i = A_0 (x + h sum_{j<i} a_ij k_j) + g(t + c_i h).
    // k[1..5] are the stages, k[6] = k[5] = x'(t_new); the error estimate is filtered through
    // (I - h gamma A_0)^-1, as stiff components would otherwise overstate it.
    double stiff_step(double t, double h, double t_new, const Vector& x, std::array<Vector, 7>& k,
                      Vector& x_new, Vector& stage, Stats& stats) {
        factor(h);
        for (std::size_t i = 0; i < 5; ++i) {
            stage = x;
            for (std::size_t j = 0; j < i; ++j) stage.noalias() += (h * sdirk_a[i][j]) * k[j + 1];
            const double at = i == 4 ? t_new : t + sdirk_c[i] * h;
            delayed_and_input(at, i == 4 ? Side::left : Side::right, k[i + 1]);
            add_undelayed(stage.data(), k[i + 1].data());
            solve(k[i + 1]);
        }
        stats.evaluations += 5;
        x_new = x;
        for (std::size_t j = 0; j < 5; ++j) x_new.noalias() += (h * sdirk_b[j]) * k[j + 1];
        k[6] = k[5];
        stage.setZero();
        for (std::size_t j = 0; j < 5; ++j) stage.noalias() += (h * (sdirk_b[j] - sdirk_bhat[j])) * k[j + 1];
        solve(stage);
        return error_norm(stage, x, x_new);
    }

    // Factors I - h gamma A_0 (once per step size): sparse LU when a term is sparse, else dense.
    void factor(double h) {
        if (h == factored_h_ || !has_undelayed_) return;
        const auto N = static_cast<Eigen::Index>(n_);
        const double scale = -h * sdirk_gamma;
        if (sparse_undelayed_) {
            std::vector<Eigen::Triplet<double>> entries;
            for (Eigen::Index i = 0; i < N; ++i) entries.emplace_back(i, i, 1.0);
            for (const Term& term : terms_) {
                if (term.delay != 0.0) continue;
                if (term.dense != nullptr) {
                    for (Eigen::Index i = 0; i < N; ++i) {
                        for (Eigen::Index j = 0; j < N; ++j) {
                            const double v = term.dense[i * N + j];
                            if (v != 0.0) entries.emplace_back(i, j, scale * v);
                        }
                    }
                } else {
                    const SparseMatrix& S = *term.sparse;
                    for (std::size_t r = 0; r < n_; ++r) {
                        for (auto j = S.row_starts[r]; j < S.row_starts[r + 1]; ++j) {
                            entries.emplace_back(static_cast<Eigen::Index>(r),
                                                 static_cast<Eigen::Index>(S.columns[static_cast<std::size_t>(j)]),
                                                 scale * S.values[static_cast<std::size_t>(j)]);
                        }
                    }
                }
            }
            Eigen::SparseMatrix<double> M(N, N);
            M.setFromTriplets(entries.begin(), entries.end());
            M.makeCompressed();
            if (!pattern_analyzed_) {
                sparse_lu_.analyzePattern(M);
                pattern_analyzed_ = true;
            }
            sparse_lu_.factorize(M);
            if (sparse_lu_.info() != Eigen::Success) {
                throw std::runtime_error("simulate: I - h A_0 / 4 is singular for the step " + std::to_string(h));
            }
        } else {
            Eigen::MatrixXd M = Eigen::MatrixXd::Identity(N, N);
            for (const Term& term : terms_) {
                if (term.delay == 0.0) M += scale * ConstMap(term.dense, N, N);
            }
            dense_lu_.compute(M);
        }
        factored_h_ = h;
    }

    // v <- (I - h gamma A_0)^-1 v with the current factors.
    void solve(Vector& v) {
        if (!has_undelayed_) return;  // I - h gamma A_0 = I
        if (sparse_undelayed_) {
            solved_ = sparse_lu_.solve(v);
        } else {
            solved_.noalias() = dense_lu_.solve(v);
        }
        v.swap(solved_);
    }

    void write(double* states, std::size_t row, const double* x) const {
        if (pr_.projection_rows == 0) {
            std::copy_n(x, n_, states + row * n_);
            return;
        }
        const std::size_t p = pr_.projection_rows;
        Eigen::Map<Vector>(states + row * p, static_cast<Eigen::Index>(p)).noalias() =
            ConstMap(pr_.projection.data(), static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(n_)) *
            Eigen::Map<const Vector>(x, static_cast<Eigen::Index>(n_));
    }

    // phi(tau) for tau <= 0 into out: linear between its samples, constant before the first; x0
    // without any.
    void history(double tau, double* out) const {
        const auto& ts = pr_.history_times;
        if (ts.empty()) {
            std::copy_n(pr_.initial.data(), n_, out);
            return;
        }
        auto row = [&](std::size_t i) { return pr_.history_values.data() + i * n_; };
        if (tau <= ts.front() || tau >= ts.back()) {
            std::copy_n(row(tau <= ts.front() ? 0 : ts.size() - 1), n_, out);
            return;
        }
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), tau) - ts.begin());
        if (pr_.smooth_history && ts.size() >= 4) {
            // The cubic through samples first..first + 3 around tau (Lagrange's form).
            const std::size_t first = std::min(j >= 2 ? j - 2 : 0, ts.size() - 4);
            std::fill(out, out + n_, 0.0);
            for (std::size_t a = first; a < first + 4; ++a) {
                double weight = 1.0;
                for (std::size_t b = first; b < first + 4; ++b) {
                    if (b != a) weight *= (tau - ts[b]) / (ts[a] - ts[b]);
                }
                const double* v = row(a);
                for (std::size_t r = 0; r < n_; ++r) out[r] += weight * v[r];
            }
            return;
        }
        const double w = (tau - ts[j - 1]) / (ts[j] - ts[j - 1]);
        const double *lo = row(j - 1), *hi = row(j);
        for (std::size_t r = 0; r < n_; ++r) out[r] = (1.0 - w) * lo[r] + w * hi[r];
    }

    // x(tau) for tau <= the current time, as a limit from the given side, into out.
    void delayed(double tau, Side side, double* out) const {
        if (tau < 0.0 || (tau == 0.0 && side == Side::left)) {
            history(tau, out);
            return;
        }
        if (tau == current_t_ && (side == Side::right || ring_.empty())) {
            std::copy_n(current_x_.data(), n_, out);
            return;
        }
        if (ring_.empty() || tau < ring_.t0(0)) throw std::logic_error("simulate: a delayed value left the kept history");
        // The step holding tau: t0 <= tau < t1 (from the right) or t0 < tau <= t1 (from the left).
        const std::size_t i = ring_.bound(tau, side);
        ring_.evaluate(i == 0 ? 0 : i - 1, tau, out);
    }

    // u(tau) as a limit from the given side into u_: linear between samples, 0 before the first,
    // held after the last.
    void input(double tau, Side side) {
        const auto& ts = pr_.input_times;
        const std::size_t r = pr_.inputs;
        if (ts.empty() || tau < ts.front() || (tau == ts.front() && side == Side::left)) {
            u_.setZero();
            return;
        }
        auto row = [&](std::size_t i) { return pr_.input_values.data() + i * r; };
        if (tau >= ts.back()) {
            std::copy_n(row(ts.size() - 1), r, u_.data());
            return;
        }
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), tau) - ts.begin());
        const double w = (tau - ts[j - 1]) / (ts[j] - ts[j - 1]);
        for (std::size_t i = 0; i < r; ++i) u_[static_cast<Eigen::Index>(i)] = (1.0 - w) * row(j - 1)[i] + w * row(j)[i];
    }

    // out += A v for one term's matrix.
    void add_term(const Term& term, const double* v, double* out) const {
        const auto N = static_cast<Eigen::Index>(n_);
        if (term.dense != nullptr) {
            add_product(term.dense, v, N, N, out);
            return;
        }
        const SparseMatrix& S = *term.sparse;
        for (std::size_t r = 0; r < n_; ++r) {
            double sum = 0.0;
            for (auto j = S.row_starts[r]; j < S.row_starts[r + 1]; ++j) {
                sum += S.values[static_cast<std::size_t>(j)] * v[S.columns[static_cast<std::size_t>(j)]];
            }
            out[r] += sum;
        }
    }

    // out += A_0 x, the terms without delay.
    void add_undelayed(const double* x, double* out) const {
        for (const Term& term : terms_) {
            if (term.delay == 0.0) add_term(term, x, out);
        }
    }

    // out = sum_{h_k > 0} A_k x(t - h_k) + sum_l B_l u(t - g_l): what the past and the input give.
    void delayed_and_input(double t, Side side, Vector& out) {
        const auto N = static_cast<Eigen::Index>(n_);
        out.setZero();
        for (const Term& term : terms_) {
            if (term.delay == 0.0) continue;
            delayed(t - term.delay, side, past_.data());
            add_term(term, past_.data(), out.data());
        }
        const auto R = static_cast<Eigen::Index>(pr_.inputs);
        for (std::size_t l = 0; l < L_; ++l) {
            input(t - pr_.input_delays[l], side);
            add_product(pr_.input_matrices.data() + l * n_ * pr_.inputs, u_.data(), N, R, out.data());
        }
    }

    // out = sum_k A_k x(t - h_k) + sum_l B_l u(t - g_l), without allocating.
    void rhs(double t, const Vector& x, Side side, Vector& out) {
        delayed_and_input(t, side, out);
        add_undelayed(x.data(), out.data());
    }

    // The jumps B_l v of the impulses that arrive at t (each once; a breaking point merged with
    // a neighbour within rounding still takes its own).
    void apply_impulses(double t, Vector& x) {
        const std::size_t J = pr_.impulse_times.size();
        const auto N = static_cast<Eigen::Index>(n_);
        const auto R = static_cast<Eigen::Index>(pr_.inputs);
        applied_.resize(J * L_, 0);
        for (std::size_t j = 0; j < J; ++j) {
            const Eigen::Map<const Vector> v(pr_.impulse_values.data() + j * pr_.inputs, R);
            for (std::size_t l = 0; l < L_; ++l) {
                const double at = pr_.impulse_times[j] + pr_.input_delays[l];
                if (!applied_[j * L_ + l] && at <= t + merge_tolerance * std::max(1.0, t)) {
                    x.noalias() += ConstMap(pr_.input_matrices.data() + l * n_ * pr_.inputs, N, R) * v;
                    applied_[j * L_ + l] = 1;
                }
            }
        }
    }

    double initial_step(const Vector& x, const Vector& f) const {
        const double scale = pr_.atol + pr_.rtol * x.cwiseAbs().maxCoeff();
        const double rate = f.cwiseAbs().maxCoeff();
        double h = rate > 0.0 ? 0.01 * scale / rate : 1e-3 * std::max(1.0, t_end_);
        h = std::max(h, 1e-12 * std::max(1.0, t_end_));
        return std::min(h, 0.1 * std::max(t_end_, 1e-300));
    }

    // The sources of discontinuities and their propagation by the positive state delays.
    std::vector<double> breaking_points() const {
        std::vector<double> jumps{0.0}, kinks;
        for (double g : pr_.input_delays) {
            if (!pr_.input_times.empty()) {
                jumps.push_back(pr_.input_times.front() + g);
                for (std::size_t i = 1; i < pr_.input_times.size(); ++i) kinks.push_back(pr_.input_times[i] + g);
            }
            for (double s : pr_.impulse_times) jumps.push_back(s + g);
        }
        for (double th : pr_.smooth_history ? std::vector<double>{} : pr_.history_times) {
            for (double h : delays_) {
                if (h > 0.0 && th + h > 0.0) kinks.push_back(th + h);
            }
        }
        std::vector<double> all;
        auto propagate = [&](std::vector<double> level, int levels) {
            for (int depth = 0; depth <= levels && !level.empty(); ++depth) {
                std::vector<double> kept;
                for (double s : level) {
                    if (s >= 0.0 && s <= t_end_) kept.push_back(s);
                }
                std::sort(kept.begin(), kept.end());
                kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
                all.insert(all.end(), kept.begin(), kept.end());
                if (depth == levels || all.size() > max_breaking_points) break;
                std::vector<double> next;
                for (double s : kept) {
                    for (double h : delays_) {
                        if (h > 0.0 && s + h <= t_end_) next.push_back(s + h);
                    }
                }
                level = std::move(next);
            }
        };
        propagate(jumps, jump_levels);
        propagate(kinks, kink_levels);
        all.push_back(t_end_);
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        // Points closer than rounding to the previous one are one point.
        std::vector<double> merged;
        for (double s : all) {
            if (s <= 0.0) continue;
            if (!merged.empty() && s - merged.back() <= merge_tolerance * std::max(1.0, s)) continue;
            merged.push_back(s);
        }
        return merged;
    }

    const Problem& pr_;
    std::size_t n_, L_ = 0;
    double t_end_;
    double max_delay_ = 0.0, min_delay_ = 0.0;
    std::vector<Term> terms_;
    std::vector<double> delays_;
    std::vector<double> breaks_;
    StepRing ring_;
    std::vector<char> applied_;
    double current_t_ = 0.0;
    Vector current_x_, past_, u_;
    // The implicit method's factors of I - h gamma A_0, for the step size factored_h_.
    double order_ = 5.0;
    bool has_undelayed_ = false, sparse_undelayed_ = false, pattern_analyzed_ = false;
    double factored_h_ = 0.0;
    Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> sparse_lu_;
    Eigen::PartialPivLU<Eigen::MatrixXd> dense_lu_;
    Vector solved_;
};

// Flushes subnormal numbers to zero while in scope (on x86: FTZ and DAZ, restored after). A
// decaying response reaches them after some 700 e-foldings, where every product would cost a
// hundred times more; below 1e-307 they are far below any absolute tolerance.
class FlushSubnormals {
public:
#if defined(__SSE2__)
    FlushSubnormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~FlushSubnormals() { _mm_setcsr(saved_); }

private:
    unsigned int saved_;
#endif
};

void check(bool ok, const std::string& message) {
    if (!ok) throw std::invalid_argument("simulate: " + message);
}

bool finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

Stats simulate(const Problem& pr, const double* times, std::size_t count, double* states) {
    const std::size_t n = pr.n, r = pr.inputs;
    check(n > 0, "the system has no states");
    check(pr.state_matrices.size() == pr.state_delays.size() * n * n, "state matrices and delays do not match");
    check(pr.input_matrices.size() == pr.input_delays.size() * n * r, "input matrices and delays do not match");
    check(pr.history_values.size() == pr.history_times.size() * n, "history values must be n per time");
    check(pr.initial.size() == n, "the initial state must have n entries");
    check(pr.input_values.size() == pr.input_times.size() * r, "input values must be r per time");
    check(pr.impulse_values.size() == pr.impulse_times.size() * r, "impulses must be r per time");
    for (const auto* v : {&pr.state_matrices, &pr.state_delays, &pr.input_matrices, &pr.input_delays,
                          &pr.history_times, &pr.history_values, &pr.initial, &pr.input_times,
                          &pr.input_values, &pr.impulse_times, &pr.impulse_values}) {
        check(finite(*v), "the data must be finite");
    }
    check(pr.sparse_matrices.size() == pr.sparse_delays.size(), "sparse matrices and delays do not match");
    check(finite(pr.sparse_delays), "the data must be finite");
    for (const SparseMatrix& S : pr.sparse_matrices) {
        check(S.row_starts.size() == n + 1 && S.row_starts.front() == 0 &&
              std::is_sorted(S.row_starts.begin(), S.row_starts.end()) &&
              static_cast<std::size_t>(S.row_starts.back()) == S.columns.size() &&
              S.columns.size() == S.values.size(),
              "a sparse matrix is not n x n compressed rows");
        check(std::all_of(S.columns.begin(), S.columns.end(),
                          [n](std::int64_t j) { return j >= 0 && static_cast<std::size_t>(j) < n; }),
              "a sparse matrix has a column outside [0, n)");
        check(finite(S.values), "the data must be finite");
    }
    check(pr.projection.size() == pr.projection_rows * n && finite(pr.projection),
          "the projection must be finite, n per row");
    check(std::all_of(pr.sparse_delays.begin(), pr.sparse_delays.end(), [](double h) { return h >= 0.0; }),
          "delays must be >= 0");
    check(std::all_of(pr.state_delays.begin(), pr.state_delays.end(), [](double h) { return h >= 0.0; }) &&
          std::all_of(pr.input_delays.begin(), pr.input_delays.end(), [](double h) { return h >= 0.0; }),
          "delays must be >= 0");
    check(std::is_sorted(pr.input_times.begin(), pr.input_times.end()) &&
          std::adjacent_find(pr.input_times.begin(), pr.input_times.end()) == pr.input_times.end(),
          "input times must increase");
    check(std::is_sorted(pr.history_times.begin(), pr.history_times.end()) &&
          std::adjacent_find(pr.history_times.begin(), pr.history_times.end()) == pr.history_times.end() &&
          (pr.history_times.empty() || pr.history_times.back() <= 0.0),
          "history times must increase up to 0");
    check(pr.rtol > 0.0 && pr.atol > 0.0 && std::isfinite(pr.rtol) && std::isfinite(pr.atol),
          "rtol and atol must be positive");
    check(count > 0, "no times requested");
    for (std::size_t i = 0; i < count; ++i) {
        check(std::isfinite(times[i]) && times[i] >= 0.0, "times must be finite and >= 0");
        check(i == 0 || times[i] > times[i - 1], "times must increase");
    }
    const FlushSubnormals flush;
    Integrator integrator(pr, times[count - 1]);
    return integrator.run(times, count, states);
}

}  // namespace lagsys::responses
