function path = mex_fixture(name, contents)
  % Writes contents (bytes as given) to a file of that name in this session's scratch folder and
  % returns its path. Called without arguments, removes the folder.
  persistent folder
  if nargin == 0
    if ~isempty(folder)
      confirm_recursive_rmdir(false, 'local');
      rmdir(folder, 's');
      folder = [];
    end
    return;
  end
  if isempty(folder)
    folder = tempname();
    mkdir(folder);
  end
  path = fullfile(folder, name);
  fid = fopen(path, 'w');
  fwrite(fid, contents);
  fclose(fid);
end
