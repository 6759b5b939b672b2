#include "responses.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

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

// One accepted step: x(t0 + s h) = x0 + h sum_j Q(:, j) s^(j+1), s in [0, 1].
struct Step {
    double t0;
    double t1;
    Vector x0;
    RowMatrix Q;  // n x 4
};

class Integrator {
public:
    Integrator(const Problem& pr, double t_end) : pr_(pr), n_(pr.n), t_end_(t_end) {
        K_ = pr.state_delays.size();
        L_ = pr.input_delays.size();
        for (std::size_t k = 0; k < K_; ++k) {
            A_.emplace_back(pr.state_matrices.data() + k * n_ * n_, n_, n_);
        }
        for (std::size_t l = 0; l < L_; ++l) {
            B_.emplace_back(pr.input_matrices.data() + l * n_ * pr.inputs, n_, pr.inputs);
        }
        max_delay_ = 0.0;
        min_delay_ = std::numeric_limits<double>::infinity();
        for (double h : pr.state_delays) {
            max_delay_ = std::max(max_delay_, h);
            if (h > 0.0) min_delay_ = std::min(min_delay_, h);
        }
        breaks_ = breaking_points();
    }

    std::size_t breaking_point_count() const { return breaks_.size(); }

    // Integrates to t_end, writing x at the requested times.
    Stats run(const double* times, std::size_t count, double* states) {
        Stats stats;
        stats.breaking_points = breaks_.size();
        double t = 0.0;
        Vector x = Eigen::Map<const Vector>(pr_.initial.data(), static_cast<Eigen::Index>(n_));
        apply_impulses(0.0, x);
        current_t_ = 0.0;
        current_x_ = x;
        std::size_t next_out = 0;
        while (next_out < count && times[next_out] <= 0.0) write(states, next_out++, x);
        std::array<Vector, 7> k;
        for (auto& ki : k) ki.resize(static_cast<Eigen::Index>(n_));
        k[0] = rhs(0.0, x, Side::right);
        ++stats.evaluations;
        double h = initial_step(x, k[0]);
        std::size_t next_break = static_cast<std::size_t>(
            std::upper_bound(breaks_.begin(), breaks_.end(), 0.0) - breaks_.begin());
        Vector x_new(static_cast<Eigen::Index>(n_)), stage(static_cast<Eigen::Index>(n_));
        const double largest_step = pr_.max_step > 0.0 ? pr_.max_step : std::numeric_limits<double>::infinity();
        while (t < t_end_ && next_out < count) {
            const double target = next_break < breaks_.size() ? std::min(breaks_[next_break], t_end_) : t_end_;
            bool lands = false;
            h = std::min({h, min_delay_, largest_step});
            if (t + h >= target - 1e-14 * std::max(1.0, std::abs(target))) {
                h = target - t;
                lands = true;
            }
            if (!(h > 0.0) || (!lands && h < min_step_factor * std::max(1.0, std::abs(t)))) {
                throw std::runtime_error("simulate: the step size fell to rounding level at t = " + std::to_string(t) +
                                         ": the tolerances are below what double precision reaches there");
            }
            for (int s = 1; s < 6; ++s) {
                stage = x;
                for (int j = 0; j < s; ++j) stage.noalias() += (h * a[s][j]) * k[static_cast<std::size_t>(j)];
                k[static_cast<std::size_t>(s)] = rhs(t + c[static_cast<std::size_t>(s)] * h, stage, Side::right);
            }
            x_new = x;
            for (int j = 0; j < 6; ++j) x_new.noalias() += (h * b[static_cast<std::size_t>(j)]) * k[static_cast<std::size_t>(j)];
            const double t_new = lands ? target : t + h;
            k[6] = rhs(t_new, x_new, Side::left);
            stats.evaluations += 6;
            double error = 0.0;
            for (std::size_t i = 0; i < n_; ++i) {
                double d = 0.0;
                for (std::size_t j = 0; j < 7; ++j) d += e[j] * k[j][static_cast<Eigen::Index>(i)];
                const auto ii = static_cast<Eigen::Index>(i);
                const double scale = pr_.atol + pr_.rtol * std::max(std::abs(x[ii]), std::abs(x_new[ii]));
                error += (h * d / scale) * (h * d / scale);
            }
            error = std::sqrt(error / static_cast<double>(n_));
            if (!std::isfinite(error)) throw std::runtime_error("simulate: the solution is not finite");
            if (error > 1.0) {
                ++stats.rejected;
                h *= std::max(0.2, 0.9 * std::pow(error, -0.2));
                continue;
            }
            ++stats.steps;
            stats.largest_error = std::max(stats.largest_error, error);
            Step step{t, t_new, x, RowMatrix(static_cast<Eigen::Index>(n_), 4)};
            for (int col = 0; col < 4; ++col) {
                Vector q = Vector::Zero(static_cast<Eigen::Index>(n_));
                for (std::size_t j = 0; j < 7; ++j) q.noalias() += p[j][col] * k[j];
                step.Q.col(col) = q;
            }
            while (next_out < count && times[next_out] < t_new) {
                write(states, next_out, dense(step, times[next_out]));
                ++next_out;
            }
            history_.push_back(std::move(step));
            while (!history_.empty() && history_.front().t1 < t_new - max_delay_ - 1e-12 * (1.0 + t_new)) {
                history_.pop_front();
            }
            t = t_new;
            x = x_new;
            const double factor = error > 0.0 ? std::min(5.0, 0.9 * std::pow(error, -0.2)) : 5.0;
            if (lands && next_break < breaks_.size() && t == breaks_[next_break]) {
                ++next_break;
                apply_impulses(t, x);
                current_t_ = t;
                current_x_ = x;
                k[0] = rhs(t, x, Side::right);
                ++stats.evaluations;
            } else {
                current_t_ = t;
                current_x_ = x;
                k[0] = k[6];
            }
            while (next_out < count && times[next_out] <= t) write(states, next_out++, x);
            h *= factor;
        }
        while (next_out < count) write(states, next_out++, x);
        return stats;
    }

private:
    void write(double* states, std::size_t row, const Vector& x) const {
        for (std::size_t i = 0; i < n_; ++i) states[row * n_ + i] = x[static_cast<Eigen::Index>(i)];
    }

    Vector dense(const Step& step, double tau) const {
        const double h = step.t1 - step.t0;
        const double s = h > 0.0 ? (tau - step.t0) / h : 0.0;
        Vector out = step.x0;
        double power = s;
        for (int col = 0; col < 4; ++col) {
            out.noalias() += (h * power) * step.Q.col(col);
            power *= s;
        }
        return out;
    }

    // phi(tau) for tau <= 0: linear between its samples, constant before the first; x0 without any.
    Vector history(double tau) const {
        const auto& ts = pr_.history_times;
        const Eigen::Index n = static_cast<Eigen::Index>(n_);
        if (ts.empty()) return Eigen::Map<const Vector>(pr_.initial.data(), n);
        auto row = [&](std::size_t i) { return Eigen::Map<const Vector>(pr_.history_values.data() + i * n_, n); };
        if (tau <= ts.front()) return row(0);
        if (tau >= ts.back()) return row(ts.size() - 1);
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), tau) - ts.begin());
        const double w = (tau - ts[j - 1]) / (ts[j] - ts[j - 1]);
        return (1.0 - w) * row(j - 1) + w * row(j);
    }

    // x(tau) for tau <= the current time, as a limit from the given side.
    Vector delayed(double tau, Side side) const {
        if (tau < 0.0 || (tau == 0.0 && side == Side::left)) return history(tau);
        if (tau == current_t_) {
            if (side == Side::right || history_.empty()) return current_x_;
            return dense(history_.back(), tau);
        }
        // The step holding tau: t0 <= tau < t1 (from the right) or t0 < tau <= t1 (from the left).
        auto it = side == Side::right
            ? std::upper_bound(history_.begin(), history_.end(), tau,
                               [](double v, const Step& s) { return v < s.t0; })
            : std::lower_bound(history_.begin(), history_.end(), tau,
                               [](const Step& s, double v) { return s.t0 < v; });
        if (it == history_.begin()) {
            if (history_.empty() || tau < history_.front().t0) {
                throw std::logic_error("simulate: a delayed value left the kept history");
            }
            return dense(history_.front(), tau);
        }
        return dense(*std::prev(it), tau);
    }

    // u(tau) as a limit from the given side: linear between samples, 0 before the first, held
    // after the last.
    Vector input(double tau, Side side) const {
        const auto& ts = pr_.input_times;
        const Eigen::Index r = static_cast<Eigen::Index>(pr_.inputs);
        if (ts.empty() || tau < ts.front() || (tau == ts.front() && side == Side::left)) return Vector::Zero(r);
        auto row = [&](std::size_t i) { return Eigen::Map<const Vector>(pr_.input_values.data() + i * pr_.inputs, r); };
        if (tau >= ts.back()) return row(ts.size() - 1);
        const std::size_t j = static_cast<std::size_t>(std::upper_bound(ts.begin(), ts.end(), tau) - ts.begin());
        const double w = (tau - ts[j - 1]) / (ts[j] - ts[j - 1]);
        return (1.0 - w) * row(j - 1) + w * row(j);
    }

    Vector rhs(double t, const Vector& x, Side side) const {
        Vector out = Vector::Zero(static_cast<Eigen::Index>(n_));
        for (std::size_t k = 0; k < K_; ++k) {
            const double h = pr_.state_delays[k];
            if (h == 0.0) {
                out.noalias() += A_[k] * x;
            } else {
                out.noalias() += A_[k] * delayed(t - h, side);
            }
        }
        for (std::size_t l = 0; l < L_; ++l) out.noalias() += B_[l] * input(t - pr_.input_delays[l], side);
        return out;
    }

    // The jumps B_l v of the impulses that arrive at t (each once; a breaking point merged with
    // a neighbour within rounding still takes its own).
    void apply_impulses(double t, Vector& x) {
        const std::size_t J = pr_.impulse_times.size();
        applied_.resize(J * L_, 0);
        for (std::size_t j = 0; j < J; ++j) {
            const Eigen::Map<const Vector> v(pr_.impulse_values.data() + j * pr_.inputs,
                                             static_cast<Eigen::Index>(pr_.inputs));
            for (std::size_t l = 0; l < L_; ++l) {
                const double at = pr_.impulse_times[j] + pr_.input_delays[l];
                if (!applied_[j * L_ + l] && at <= t + merge_tolerance * std::max(1.0, t)) {
                    x.noalias() += B_[l] * v;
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
        for (double th : pr_.history_times) {
            for (double h : pr_.state_delays) {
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
                    for (double h : pr_.state_delays) {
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
    std::size_t n_, K_ = 0, L_ = 0;
    double t_end_;
    double max_delay_ = 0.0, min_delay_ = 0.0;
    std::vector<ConstMap> A_, B_;
    std::vector<double> breaks_;
    std::deque<Step> history_;
    std::vector<char> applied_;
    double current_t_ = 0.0;
    Vector current_x_;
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
    Integrator integrator(pr, times[count - 1]);
    return integrator.run(times, count, states);
}

}  // namespace lagsys::responses
