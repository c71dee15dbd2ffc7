%VESKSCALES Pyramid LBP features and pixels of windows cut out of grey-level images.
%
% Synopsis:
%   Features = veskscales(Images,imSize,Wins,winSize,height_of_pyramid)
%   [Features,CroppedWin] = veskscales(Images,imSize,Wins,winSize,height_of_pyramid,verb)
%
% Level 1 of a window's pyramid is the window itself, level l+1 sums 2 by 2 blocks of level l.
% Each interior pixel of each level owns 256 entries of the window's feature vector, one per local
% binary pattern (a bit per neighbour darker than the centre), exactly one of them 1.
%
% Input:
%   Images            [(im_H*im_W) x nImages (uint8)] one image per column, column-major
%   imSize            [2 x 1] [im_H im_W]
%   Wins              [4 x nWindows (uint32)] [image_idx; x1; y1; mirror], 1-based: the image,
%                     the first column and the first row of the window; a non-zero mirror flips
%                     the window left to right. Every window must lie inside its image.
%   winSize           [2 x 1] [win_H win_W], at most 65535 each
%   height_of_pyramid [1x1] number of levels, at least 1
%   verb              [1x1] non-zero prints the settings (default 1)
%
% Output:
%   Features   [nDim x nWindows (int8)] nDim = 256 * sum over levels of (h-2)*(w-2), e.g.
%              153856 for 24 by 24 windows and 4 levels
%   CroppedWin [(win_H*win_W) x nWindows (uint8)] the pixels of each window, column-major,
%              after mirroring; not made when only Features is asked for
