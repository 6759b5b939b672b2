"""The system contract and its implementations (the bottom layer).

`base` states what every system gives the numerical kernels (`CharacteristicSystem`); `dense`
(`SystemData`) and `sparse` (`LargeSystem`) implement it; `delay_system` is the user's
`DelaySystem`; `checks` validates single arguments and `adapt` turns what users pass into the
contract. Nothing here imports from the layers above.
"""
