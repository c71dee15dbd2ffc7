function mex_expect_error(call, module, text)
  % Checks that call() ends with the module's error `text`, as the MEX host reports it: prefixed
  % with the module's name, one trailing newline removed.
  if numel(text) > 0 && text(end) == "\n"
    text = text(1:end-1);
  end
  expected = [module ': ' text];
  try
    call();
  catch e
    if ~strcmp(e.message, expected)
      error('mex_expect_error:wrong', 'expected error\n<%s>\ngot\n<%s>', expected, e.message);
    end
    return;
  end
  error('mex_expect_error:none', 'expected error <%s>, but the call succeeded', expected);
end
