#!/usr/bin/env python3
"""Converts a LIBLINEAR model file into the model file of veskpredict.

    predict_convert_model.py LIBLINEAR_MODEL VESK_MODEL

Two classes: the weights, one per line, then the bias line (the bias weight times LIBLINEAR's bias
value). LIBLINEAR scores its first label positive; when that label is not 1 the signs are flipped,
so that a score >= 0 means label 1 (+1) for veskpredict as well.
More classes (one-vs-rest, no bias): one line per feature with one weight per class, the columns
reordered to classes 1..M. The numbers are copied as LIBLINEAR wrote them, so both programs read the
same doubles.
"""
import sys


def main(src, dest):
    header = {}
    with open(src) as f:
        for line in f:
            if line.strip() == "w":
                break
            key, *values = line.split()
            header[key] = values
        rows = [line.split() for line in f]
    labels = [int(v) for v in header["label"]]
    bias = float(header["bias"][0])
    n = int(header["nr_feature"][0])
    with open(dest, "w") as out:
        if len(labels) == 2:
            flip = labels[0] != 1
            weights = [r[0] for r in rows[:n]]
            for w in weights:
                out.write(("-" + w if not w.startswith("-") else w[1:]) if flip else w)
                out.write("\n")
            w0 = float(rows[n][0]) * bias if bias > 0 else 0.0
            out.write("%.17g\n" % (-w0 if flip else w0))
            return
        if bias > 0:
            sys.exit("a multi-class rule of veskpredict has no bias: train with -B -1")
        if sorted(labels) != list(range(1, len(labels) + 1)):
            sys.exit("multi-class labels must be 1..M")
        column_of_class = [labels.index(c) for c in range(1, len(labels) + 1)]
        for r in rows[:n]:
            out.write("".join(r[j] + " " for j in column_of_class) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
