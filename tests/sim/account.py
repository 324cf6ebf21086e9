"""The simulator's account side."""


def setup(app, st):
    pass
