# ---------------------------------------------------------------------------------------------
# Files of the state folder: the workers' client.json and the saved sign-in (login.dat)

# The server box's first value: the web site, replaced by "server_url" of each configuration file
# that exists, in order (the state folder's last, so it wins). A file that cannot be read or is
# not a JSON object is skipped; one without "server_url" leaves the value empty.
function Get-T31ServerValue {
    param([string]$Default, [string[]]$ConfigPaths)
    $value = $Default
    foreach ($path in $ConfigPaths) {
        if (-not [System.IO.File]::Exists($path)) { continue }
        try {
            $config = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($path)) -ErrorAction Stop
        } catch {
            continue
        }
        if ($config -isnot [System.Management.Automation.PSCustomObject]) { continue }
        if (Test-T31Member $config 'server_url') { $value = [string]$config.server_url } else { $value = '' }
    }
    return $value
}

# client.json for the workers: "server_url", compact, UTF-8 without byte-order mark; and the
# server's key when the configuration beside the executable names that key for that very server
# (a deployment of its own: without the key its workers could not speak to it).
function ConvertTo-T31ClientConfig {
    param([string]$Server, [string]$Key = '')
    $text = '{"server_url":' + (ConvertTo-T31JsonText $Server.Trim())
    if (-not [string]::IsNullOrEmpty($Key)) { $text += ',"server_public_key":' + (ConvertTo-T31JsonText $Key) }
    return $text + '}'
}

# The "server_public_key" of the configuration file at $Path when its "server_url" is $Server
# (both trimmed); empty otherwise, and when the file is missing or unreadable.
function Get-T31ServerKey {
    param([string]$Path, [string]$Server)
    if (-not [System.IO.File]::Exists($Path)) { return '' }
    try {
        $config = ConvertFrom-Json -InputObject ([System.IO.File]::ReadAllText($Path)) -ErrorAction Stop
    } catch {
        return ''
    }
    if ($config -isnot [System.Management.Automation.PSCustomObject]) { return '' }
    if (-not (Test-T31Member $config 'server_url') -or -not (Test-T31Member $config 'server_public_key')) { return '' }
    if (([string]$config.server_url).Trim() -cne $Server.Trim()) { return '' }
    return [string]$config.server_public_key
}

# Writes client.json and returns its text: the workers get that text from the window's memory
# (the first line of their standard input, "-config -"), never by reading the file again, which
# the user's other programs could have rewritten in between.
function Write-T31ClientConfig {
    param([string]$Path, [string]$Server, [string]$KeySource = '')
    $key = ''
    if (-not [string]::IsNullOrEmpty($KeySource)) { $key = Get-T31ServerKey $KeySource $Server }
    $text = ConvertTo-T31ClientConfig $Server $key
    [System.IO.File]::WriteAllText($Path, $text, $script:T31Utf8)
    return $text
}

# The saved sign-in as compact JSON: "server", "user", "password".
function ConvertTo-T31LoginJson {
    param([string]$Server, [string]$User, [string]$Password)
    return '{"server":' + (ConvertTo-T31JsonText $Server) + ',"user":' + (ConvertTo-T31JsonText $User) +
        ',"password":' + (ConvertTo-T31JsonText $Password) + '}'
}

# The saved sign-in back from its JSON; throws unless all three members are texts and the
# password is not empty.
function ConvertFrom-T31LoginJson {
    param([string]$Text)
    $map = ConvertFrom-T31JsonTexts $Text
    foreach ($name in @('server', 'user', 'password')) {
        if (-not $map.Contains($name) -or $null -eq $map[$name]) { throw "The saved sign-in has no $name." }
    }
    if ([string]::IsNullOrEmpty($map['password'])) { throw 'The saved sign-in has no password.' }
    return [pscustomobject]@{ Server = [string]$map['server']; User = [string]$map['user']; Password = [string]$map['password'] }
}

# The data protection API in the current user's scope, without extra entropy. Both return the
# array itself (the comma keeps PowerShell from unrolling it).
function Protect-T31Bytes {
    param([byte[]]$Plain)
    return , [System.Security.Cryptography.ProtectedData]::Protect($Plain, $null, [System.Security.Cryptography.DataProtectionScope]::CurrentUser)
}

function Unprotect-T31Bytes {
    param([byte[]]$Protected)
    return , [System.Security.Cryptography.ProtectedData]::Unprotect($Protected, $null, [System.Security.Cryptography.DataProtectionScope]::CurrentUser)
}

# Protects and writes the sign-in; the plain bytes are overwritten with zeros in every case.
function Write-T31SavedLogin {
    param([string]$Path, [string]$Server, [string]$User, [string]$Password)
    $plain = [System.Text.Encoding]::UTF8.GetBytes((ConvertTo-T31LoginJson $Server $User $Password))
    try {
        $protected = Protect-T31Bytes $plain
        [System.IO.File]::WriteAllBytes($Path, $protected)
    } finally {
        [System.Array]::Clear($plain, 0, $plain.Length)
    }
}

# Reads and unprotects the saved sign-in; the plain bytes are zeroed once decoded. Throws on any
# failure (missing file, another user's protection, no valid JSON).
function Read-T31SavedLogin {
    param([string]$Path)
    $plain = Unprotect-T31Bytes ([System.IO.File]::ReadAllBytes($Path))
    try {
        $text = [System.Text.Encoding]::UTF8.GetString($plain)
    } finally {
        [System.Array]::Clear($plain, 0, $plain.Length)
    }
    return (ConvertFrom-T31LoginJson $text)
}
