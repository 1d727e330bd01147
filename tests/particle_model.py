"""An independent model of the four particle effects.

Written from the rules in plain Python: native single-precision values are held as
Python floats rounded through struct's 'f' format, native arithmetic is Python's
double arithmetic, left to right as the rules write it. The model takes the particle
objects and the values random() returns, and gives the expected posV and size of
every particle after one call.
"""
import struct

F02 = struct.unpack('f', struct.pack('f', 0.2))[0]  # 0.2f widened: 0.20000000298023224
F03 = struct.unpack('f', struct.pack('f', 0.3))[0]
F04 = struct.unpack('f', struct.pack('f', 0.4))[0]
F07 = struct.unpack('f', struct.pack('f', 0.7))[0]  # 0.699999988079071


def f32(x):
    """x held in single precision, widened back."""
    return struct.unpack('f', struct.pack('f', x))[0]


def conv(obj):
    """The interpreter's float conversion, stored in single precision."""
    return f32(float(obj))


def next_f32(x):
    """The next single-precision value above the positive single x."""
    (bits,) = struct.unpack('I', struct.pack('f', x))
    return struct.unpack('f', struct.pack('I', bits + 1))[0]


class Particle:
    """A plain particle object as a game script would make one."""

    def __init__(self, posV=(0.0, 0.0, 0.0), speed=1.0, lifetime=1.0, createtime=0.0,
                 size=1.0):
        self.posV = list(posV)
        self.speed = speed
        self.lifetime = lifetime
        self.createtime = createtime
        self.size = size

    def copy(self):
        return Particle(list(self.posV), self.speed, self.lifetime, self.createtime,
                        self.size)

    def state(self):
        return (list(self.posV), self.size)

    def __repr__(self):
        return 'Particle(%r, speed=%r, lifetime=%r, createtime=%r, size=%r)' % (
            self.posV, self.speed, self.lifetime, self.createtime, self.size)


def _plain_fields(p):
    pos = [conv(p.posV[0]), conv(p.posV[1]), conv(p.posV[2])]
    speed = conv(p.speed)
    conv(p.lifetime)
    conv(p.createtime)
    return pos, speed, conv(p.size)


def _move(drift, step, speed, fi, pos):
    return [f32((d + s) * speed * fi + o) for d, s, o in zip(drift, step, pos)]


def fire(p, fi, u):
    """Fire for one particle; u: its three random() results (x, y, z)."""
    pos, speed, size = _plain_fields(p)
    jitter = [f32(0.1 + (ui - 0.5) * F02) for ui in u]
    new = _move((F03, 1.0, 0.0), jitter, speed, fi, pos)
    return new, f32((1.0 - fi * F07) * size)


def smoke(p, fi, u):
    """Smoke for one particle."""
    pos, speed, size = _plain_fields(p)
    jitter = [f32(0.1 + (ui - 0.5) * F04) for ui in u]
    new = _move((0.0, 1.0, 0.0), jitter, speed, fi, pos)
    if size < 1.0:
        size = f32(size * 1.005)
    return new, size


def _radial_fields(p, main):
    pos = [conv(p.posV[0]), conv(p.posV[1]), conv(p.posV[2])]
    conv(p.lifetime)
    conv(p.createtime)
    # the difference of the item as the particle holds it
    d = [f32(p.posV[i] - main[i]) for i in range(3)]
    distance = d[0] ** 2.0 + d[1] ** 2.0 + d[2] ** 2.0
    distance = float(distance ** 0.5)
    unit = [f32(c / distance) for c in d]
    return pos, unit, conv(p.speed), conv(p.lifetime), conv(p.createtime), conv(p.size)


def explosion(p, fi, u, mainpos, clock):
    """Explosion for one particle."""
    main = [conv(v) for v in mainpos]
    pos, unit, speed, lifetime, createtime, size = _radial_fields(p, main)
    age = f32((clock - createtime) / lifetime)
    fall = f32(float(-speed * age)) if age > 0.5 else 0.0
    push = [f32(unit[i] * 3.5 * u[i]) for i in range(3)]
    new = _move((0.0, fall, 0.0), push, speed, fi, pos)
    return new, f32((1.0 - fi * F07) * size)


def blood(p, fi, u, mainpos, clock):
    """Blood for one particle."""
    main = [conv(v) for v in mainpos]
    pos, unit, speed, lifetime, createtime, size = _radial_fields(p, main)
    age = f32((clock - createtime) / lifetime)
    fall = f32(float(age * -5.0))
    push = [f32(0.5 * unit[0] * u[0]), f32(0.25 * unit[1] * u[1]),
            f32(0.5 * unit[2] * u[2])]
    new = _move((0.0, fall, 0.0), push, speed, fi, pos)
    return new, size


MODELS = {'fire': fire, 'smoke': smoke, 'explosion': explosion, 'blood': blood}


def expected(effect, particles, pfrin, draws, mainpos=None, clock=None):
    """(posV, size) of every particle after one call; draws: the random() results in
    call order, 3 per particle."""
    fi = conv(pfrin)
    model = MODELS[effect]
    draws = list(draws)
    out = []
    for i, p in enumerate(particles):
        u = draws[3 * i:3 * i + 3]
        if effect in ('fire', 'smoke'):
            out.append(model(p, fi, u))
        else:
            out.append(model(p, fi, u, mainpos, clock))
    return out


def random_particles(rng, n, ints=True):
    """n particles with varied fields: positions far from the origin (doubles that
    single precision cannot hold, some ints), speeds, ages below and above 0.5, sizes
    around 1."""
    ps = []
    for _ in range(n):
        pos = [rng.uniform(-50.0, 50.0) for _ in range(3)]
        if ints and rng.random() < 0.2:
            pos[rng.randrange(3)] = rng.randrange(-50, 50)
        ps.append(Particle(pos, speed=rng.uniform(0.0, 4.0),
                           lifetime=rng.uniform(0.5, 4.0),
                           createtime=rng.uniform(0.0, 6.0),
                           size=rng.choice([rng.uniform(-1.0, 2.0), 0.999, 1.0])))
    return ps


class builtin_float:
    """Context manager: builtins.float replaced by `replacement` (removed with None)
    for the block, restored afterwards whatever happens."""

    def __init__(self, replacement):
        self.replacement = replacement

    def __enter__(self):
        import builtins
        self.real = builtins.float
        if self.replacement is None:
            del builtins.float
        else:
            builtins.float = self.replacement

    def __exit__(self, *exc):
        import builtins
        builtins.float = self.real
        return False
