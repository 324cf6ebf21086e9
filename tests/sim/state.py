"""State shared by the simulator's modules."""


class State:
    def __init__(self, args):
        self.args = args
        self.platform_port = 0
        self.provider_port = 0
        # Filled by the tunnel module: every frame received, in order.
        self.received = []
        # Requests relayed through the tunnel, for the account statistics.
        self.relayed = []
