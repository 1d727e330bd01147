"""Script objects that log what the modules do with them, in order."""


class Loud:
    """A number that logs every operation made on it."""

    def __init__(self, v, log):
        self.v, self.log = v, log

    def __sub__(self, o):
        self.log.append(("sub", o))
        return Loud(self.v - o, self.log)

    def __mul__(self, o):
        self.log.append(("mul", o))
        return Loud(self.v * o, self.log)

    def __truediv__(self, o):
        self.log.append(("truediv", o))
        return Loud(self.v / o, self.log)

    def __radd__(self, o):
        self.log.append(("radd", o))
        return Loud(o + self.v, self.log)

    def __rmul__(self, o):
        self.log.append(("rmul", o))
        return Loud(o * self.v, self.log)

    def __float__(self):
        self.log.append(("float",))
        return self.v


class LoudList(list):
    """A list that logs item reads and stores under `tag`."""

    def __init__(self, items, log, tag):
        super().__init__(items)
        self.log, self.tag = log, tag

    def __getitem__(self, i):
        self.log.append((self.tag, i))
        return super().__getitem__(i)

    def __setitem__(self, i, v):
        self.log.append((self.tag + " set", i, v))
        super().__setitem__(i, v)


def loud_particle(log, fields):
    """A particle whose attribute reads and stores are logged."""

    class LoudParticle:
        def __getattribute__(self, name):
            log.append(("get", name))
            return object.__getattribute__(self, name)

        def __setattr__(self, name, v):
            log.append(("setattr", name, v))
            object.__setattr__(self, name, v)

    p = LoudParticle()
    for k, v in fields.items():
        object.__setattr__(p, k, v)
    return p
