"""Numerical kernels written once against the system contract: argument-principle counts
(`winding`), Newton's method on det Delta (`newton`), the contour-integral eigensolver (`beyn`),
shift-invert Arnoldi on the collocation (`arnoldi`), proximity of points (`proximity`) and the
executor adapters that run batches serially, on process pools or on Dask (`executor`).
"""
