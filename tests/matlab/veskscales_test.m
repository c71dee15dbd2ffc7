% veskscales: pyramid LBP features and pixels of image windows, one column per window.

m = 'veskscales';
% A wrong number of inputs ends the call with the reason and the help text, the one copy of it.
usage = ["Improper number of input arguments.\n\n" help(m)];

% Two random 8 by 12 images.
rand('seed', 1);
im_H = 8; im_W = 12;
Images = uint8(floor(rand(im_H * im_W, 2) * 256));
win = @(idx, x1, y1, mirror) uint32([idx; x1; y1; mirror]);

mex_expect_error(@() veskscales(), m, usage);
mex_expect_error(@() veskscales(Images, [im_H im_W], win(1, 1, 1, 0), [5 5]), m, usage);
mex_expect_error(@() veskscales(Images, [im_H im_W], win(1, 1, 1, 0), [5 5], 1, 0, 0), m, usage);

% The row count of Images is compared with the exact product: 65536^2 must not wrap to 0.
dimension = 'Dimension of Images does not match to im_H*im_W.';
mex_expect_error(@() veskscales(uint8(zeros(201, 1)), [10 20], win(1, 1, 1, 0), [5 5], 1, 0), m, dimension);
mex_expect_error(@() veskscales(uint8(zeros(0, 1)), [65536 65536], win(1, 1, 1, 0), [5 5], 1, 0), m, dimension);

% Windows must lie inside an existing image; a window of at least 3 by 3 needs a level; the inputs
% read as arrays must hold what is read from them.
layout = 'Argument Wins must be a uint32 matrix of 4 rows [image_idx; x1; y1; mirror].';
sizes = 'Arguments imSize and winSize must each hold two doubles.';
too_large = 'Argument winSize must not exceed 65535 per side or 12582912 pixels in all.';
errors = {
  win(0, 1, 1, 0),          [5 5],     1, 'Window 1 refers to image 0, but there are 2 images.'
  [win(1, 1, 1, 0) win(3, 1, 1, 0)], [5 5], 1, 'Window 2 refers to image 3, but there are 2 images.'
  win(1, 0, 1, 0),          [5 5],     1, 'Window 1 does not lie inside its image.'
  win(1, 1, 0, 0),          [5 5],     1, 'Window 1 does not lie inside its image.'
  win(1, 9, 1, 1),          [5 5],     1, 'Window 1 does not lie inside its image.'
  win(2, 1, 5, 0),          [5 5],     1, 'Window 1 does not lie inside its image.'
  win(1, 4294967295, 1, 0), [5 5],     1, 'Window 1 does not lie inside its image.'
  win(1, 1, 1, 0),          [5 5],     0, 'Argument height_of_pyramid must be at least 1.'
  win(1, 1, 1, 0),          [3 3],    -2, 'Argument height_of_pyramid must be at least 1.'
  uint32([1; 1; 1]),        [5 5],     1, layout
  double(win(1, 1, 1, 0)),  [5 5],     1, layout
  uint8(win(1, 1, 1, 0)),   [5 5],     1, layout
  win(1, 1, 1, 0),          5,         1, sizes
  win(1, 1, 1, 0),          int32([5 5]), 1, sizes
  win(1, 1, 1, 0),          [65536 1], 1, too_large
  win(1, 1, 1, 0),          [3547 3548], 1, too_large
};
for k = 1:rows(errors)
  [wins, win_size, levels, text] = errors{k, :};
  mex_expect_error(@() veskscales(Images, [im_H im_W], wins, win_size, levels, 0), m, text);
end
mex_expect_error(@() veskscales(Images, im_H, win(1, 1, 1, 0), [5 5], 1, 0), m, sizes);
for images = {double(Images), sparse(double(Images))}
  mex_expect_error(@() veskscales(images{1}, [im_H im_W], win(1, 1, 1, 0), [5 5], 1, 0), m, ...
                   'Argument Images must be a uint8 matrix.');
end

% The 5 by 5 window with one level: 9 interior positions, one 1 in each 256-entry block.
[F, C] = veskscales(Images, [im_H im_W], [win(1, 1, 1, 0) win(2, 8, 4, 0)], [5 5], 1, 0);
mex_check(strcmp(class(F), 'int8') && isequal(size(F), [2304 2]), 'Features must be int8, 2304 by 2');
mex_check(strcmp(class(C), 'uint8') && isequal(size(C), [25 2]), 'CroppedWin must be uint8, 25 by 2');
blocks = reshape(double(F), 256, 9, 2);
mex_check(all(sum(blocks, 1)(:) == 1) && all(blocks(:) == 0 | blocks(:) == 1), 'one 1 per block');
image1 = reshape(Images(:, 1), im_H, im_W);
image2 = reshape(Images(:, 2), im_H, im_W);
mex_check(isequal(reshape(C(:, 1), 5, 5), image1(1:5, 1:5)), 'window at (1, 1)');
mex_check(isequal(reshape(C(:, 2), 5, 5), image2(4:8, 8:12)), 'window ending at the last row and column');

% The codes of known windows: centre 5 over 1..9 gives 15; centre 6 beside a column of zeros 159.
[F, C] = veskscales(uint8([1 4 7 2 5 8 3 6 9 0 0 0]'), [3 4], [win(1, 1, 1, 0) win(1, 2, 1, 0)], [3 3], 1, 0);
mex_check(isequal(find(F(:, 1)), 16) && isequal(find(F(:, 2)), 160), 'codes of the 3 by 3 windows');

% Mirroring, at the first column, in the middle and at the last column: CroppedWin holds the
% window flipped left to right, and the features are those of the flipped pixels.
win_H = 4; win_W = 5;
for x1 = [1 4 im_W - win_W + 1]
  wins = [win(2, x1, 3, 0) win(2, x1, 3, 1) win(2, x1, 3, 7)];
  [F, C] = veskscales(Images, [im_H im_W], wins, [win_H win_W], 2, 0);
  plain = image2(3:3 + win_H - 1, x1:x1 + win_W - 1);
  mex_check(isequal(reshape(C(:, 1), win_H, win_W), plain), 'plain window at x1 = %d', x1);
  mex_check(isequal(reshape(C(:, 2), win_H, win_W), fliplr(plain)), 'mirrored window at x1 = %d', x1);
  mex_check(isequal(C(:, 3), C(:, 2)) && isequal(F(:, 3), F(:, 2)), 'any non-zero mirror flips, x1 = %d', x1);
  F_flipped = veskscales(C(:, 2), [win_H win_W], win(1, 1, 1, 0), [win_H win_W], 2, 0);
  mex_check(isequal(F(:, 2), F_flipped), 'features of the mirrored window at x1 = %d', x1);
end

% Identical windows give identical columns; 24 by 24 windows with 4 levels have 601 positions.
big = uint8(floor(rand(30 * 40, 1) * 256));
[F, C] = veskscales(big, [30 40], [win(1, 3, 2, 1) win(1, 3, 2, 1)], [24 24], 4, 0);
mex_check(isequal(size(F), [153856 2]) && isequal(F(:, 1), F(:, 2)) && isequal(C(:, 1), C(:, 2)), ...
          'identical windows');
mex_check(all(sum(double(F), 1) == 601), '24 by 24 with 4 levels: 601 positions');

% No windows: empty outputs, whatever the class of the empty Wins.
for wins = {zeros(4, 0, 'uint32'), []}
  [F, C] = veskscales(Images, [im_H im_W], wins{1}, [5 5], 1, 0);
  mex_check(isempty(F) && isempty(C) && size(F, 1) == 2304 && size(C, 1) == 25, 'no windows');
end

% Windows of no interior need no level.
F = veskscales(Images, [im_H im_W], win(1, 1, 1, 0), [2 5], 0, 0);
mex_check(isempty(F), 'a 2 by 5 window has no features');

% The settings print, and silence with verb = 0.
settings = sprintf(["Input data:\n   # of images     : 2\n   image height    : 8\n   image width     : 12\n" ...
                    "Feature representation:\n   base window height        : 5\n   base window width         : 5\n" ...
                    "   nPyramids                 : 1\n   # of virtual examples     : 2\n" ...
                    "   # of features per example : 2304\n"]);
out = evalc('F = veskscales(Images, [im_H im_W], [win(1, 1, 1, 0) win(2, 2, 2, 1)], [5 5], 1);');
mex_check(strcmp(out, settings), 'settings print:\n%s', out);
out = evalc('F = veskscales(Images, [im_H im_W], [win(1, 1, 1, 0) win(2, 2, 2, 1)], [5 5], 1, 1);');
mex_check(strcmp(out, settings), 'settings print with verb = 1:\n%s', out);
out = evalc('F = veskscales(Images, [im_H im_W], [win(1, 1, 1, 0) win(2, 2, 2, 1)], [5 5], 1, 0);');
mex_check(isempty(out), 'verb = 0 must print nothing:\n%s', out);

% Called with no output requested, the host gives one slot: Features lands in ans.
veskscales(Images, [im_H im_W], win(1, 1, 1, 0), [5 5], 1, 0);
mex_check(isequal(size(ans), [2304 1]), 'no output requested');
