"""The simulator's tunnel side."""


def setup(app, st):
    pass
