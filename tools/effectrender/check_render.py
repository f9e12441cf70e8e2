#!/usr/bin/env python3
"""Checks usbaudio-render end to end: a 5.1 file through both effects, a format the ZPR engine
does not take, and files it must refuse."""
import math
import os
import struct
import subprocess
import sys


def write_wav(path, rate, channels, frames, bits=16, fmt_tag=1, keep=None):
    data = bytearray()
    for n in range(frames):
        for c in range(channels):
            v = 0.3 * math.sin(2 * math.pi * (220 + 110 * c) * n / rate)
            if bits == 16:
                data += struct.pack('<h', int(v * 32767))
            else:
                data += struct.pack('<f', v)
    block = channels * bits // 8
    fmt = struct.pack('<HHIIHH', fmt_tag, channels, rate, rate * block, block, bits)
    body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
    blob = b'RIFF' + struct.pack('<I', len(body)) + body
    with open(path, 'wb') as f:
        f.write(blob[:keep] if keep is not None else blob)


def read_float_wav(path):
    with open(path, 'rb') as f:
        blob = f.read()
    assert blob[:4] == b'RIFF' and blob[8:12] == b'WAVE', 'not a WAVE file'
    tag, channels, rate = struct.unpack('<HHI', blob[20:28])
    bits = struct.unpack('<H', blob[34:36])[0]
    assert (tag, bits) == (3, 32), (tag, bits)
    size = struct.unpack('<I', blob[42:46])[0]
    samples = struct.unpack('<%df' % (size // 4), blob[46:46 + size])
    return rate, channels, [samples[c::channels] for c in range(channels)]


def run(tool, *args):
    return subprocess.run([tool] + list(args), capture_output=True, text=True)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, 'in51.wav')
    out = os.path.join(work, 'out.wav')
    write_wav(src, 48000, 6, 4800)

    for effect in ('zpr', 'virtualizer'):
        r = run(tool, '--effect', effect, '--room', '0', '--variant', '1', '--tail', '0.1', src, out)
        assert r.returncode == 0, (effect, r.returncode, r.stdout, r.stderr)
        rate, channels, planes = read_float_wav(out)
        assert (rate, channels) == (48000, 2), (rate, channels)
        assert len(planes[0]) == 4800 + 4800, len(planes[0])
        energy = sum(v * v for v in planes[0][1024:])
        assert energy > 1.0, (effect, energy)
        if effect == 'zpr':
            assert 'angle code 40' in r.stdout, r.stdout
            # The engine hands its first block out as silence.
            assert all(v == 0.0 for p in planes for v in p[:512])

    # 192 kHz is outside the engine's limits: the stereo fold with divisor 2, at once.
    high = os.path.join(work, 'in192.wav')
    write_wav(high, 192000, 6, 1000, bits=32, fmt_tag=3)
    r = run(tool, '--tail', '0', high, out)
    assert r.returncode == 0 and 'downmixes' in r.stdout, (r.returncode, r.stdout, r.stderr)
    _, _, planes = read_float_wav(out)
    n = 100
    x = [0.3 * math.sin(2 * math.pi * (220 + 110 * c) * n / 192000) for c in range(6)]
    expected = (x[0] + 0.707 * x[2] + x[3] + x[4]) / 2
    assert abs(planes[0][n] - expected) < 1e-5, (planes[0][n], expected)

    # Refused: a truncated header, nine channels, bad options.
    bad = os.path.join(work, 'bad.wav')
    write_wav(bad, 48000, 6, 10, keep=30)
    assert run(tool, bad, out).returncode == 1
    write_wav(bad, 48000, 9, 10)
    assert run(tool, bad, out).returncode == 1
    assert run(tool, '--room', '3', src, out).returncode == 1
    print('usbaudio-render: all checks passed')


if __name__ == '__main__':
    main()
