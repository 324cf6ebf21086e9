"""The simulator's provider side."""


def setup(app, st):
    pass
