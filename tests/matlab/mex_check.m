function mex_check(condition, varargin)
  % Raises an error with the formatted message unless condition holds.
  if ~all(condition(:))
    error('mex_check:failed', varargin{:});
  end
end
