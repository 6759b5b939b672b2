import numpy as np
from numpy.typing import NDArray

def log_derivatives(
    matrices: NDArray[np.float64], delays: NDArray[np.float64], lam: NDArray[np.complex128]
) -> tuple[NDArray[np.float64], NDArray[np.complex128], NDArray[np.uint8]]: ...

def modulus_bound(
    matrices: NDArray[np.float64], norms: NDArray[np.float64], delays: NDArray[np.float64], r: float
) -> float: ...

def permutation_parity(perm: NDArray[np.int64]) -> int: ...

def simulate(
    state_matrices: NDArray[np.float64], state_delays: NDArray[np.float64],
    input_matrices: NDArray[np.float64], input_delays: NDArray[np.float64],
    history_times: NDArray[np.float64], history_values: NDArray[np.float64], initial: NDArray[np.float64],
    input_times: NDArray[np.float64], input_values: NDArray[np.float64], impulse_times: NDArray[np.float64],
    impulse_values: NDArray[np.float64], times: NDArray[np.float64], rtol: float, atol: float,
    max_step: float, sparse_starts: NDArray[np.int64], sparse_columns: NDArray[np.int64],
    sparse_values: NDArray[np.float64], sparse_delays: NDArray[np.float64], projection: NDArray[np.float64],
    max_steps: int, smooth_history: bool, stiff: bool,
) -> tuple[NDArray[np.float64], int, int, int, int, float]: ...

def verified_log_derivatives(
    matrices: NDArray[np.float64], delays: NDArray[np.float64], lam: NDArray[np.complex128]
) -> tuple[NDArray[np.float64], NDArray[np.complex128], NDArray[np.uint8], NDArray[np.float64],
           NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64],
           NDArray[np.float64], NDArray[np.float64]]: ...

def low_rank_log_derivatives(
    T: NDArray[np.complex128], U: NDArray[np.complex128], V: NDArray[np.complex128],
    delays: NDArray[np.float64], lam: NDArray[np.complex128]
) -> tuple[NDArray[np.float64], NDArray[np.complex128], NDArray[np.uint8]]: ...

def compact_arnoldi(
    matrices: NDArray[np.float64], rows: NDArray[np.complex128], R: NDArray[np.complex128],
    r: NDArray[np.complex128], sigma: complex, start: NDArray[np.float64], steps: int
) -> tuple[NDArray[np.complex128], NDArray[np.complex128], NDArray[np.complex128], bool]: ...

def compact_arnoldi_real(
    matrices: NDArray[np.float64], rows: NDArray[np.float64], R: NDArray[np.float64],
    r: NDArray[np.float64], sigma: float, start: NDArray[np.float64], steps: int
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], bool]: ...
