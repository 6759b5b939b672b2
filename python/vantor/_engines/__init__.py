"""Engines composed from the kernels: the region resolver (`resolve`), the rightmost search
(`rightmost`), the imaginary-axis crossing finder (`crossing`), the H-infinity branch and bound
(`hinf`), pseudospectra (`pseudospectra`), root derivatives (`derivatives`) and the nonsmooth
optimizer (`nonsmooth`). The public analyses call them; they call only the layers below.
"""
