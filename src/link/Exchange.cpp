// The command exchange: written next.
